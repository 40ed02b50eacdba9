#!/usr/bin/python3
"""An independent reader of the log exchange (Python pika), as the platform's log pipeline is.

  logs_witness.py URL QUEUE bind KEY     declare the exchange "logstash" (topic, not durable) and
                                         QUEUE, bind QUEUE with KEY
  logs_witness.py URL QUEUE read MARKER LAST
                                         consume QUEUE until a message whose body contains
                                         MARKER and LAST has arrived; print one JSON line per
                                         message whose body contains MARKER: {"routing_key",
                                         "exchange", "body", "properties"} (the names of the
                                         properties present)
A step that cannot finish within 120 s prints {"timeout": ...} and exits with status 1. QUEUE
expires ten minutes after its last use.
"""
import json
import sys
import time

import pika

LIMIT = 120.0
PROPERTIES = ("content_type", "content_encoding", "headers", "delivery_mode", "priority",
              "correlation_id", "reply_to", "expiration", "message_id", "timestamp", "type",
              "user_id", "app_id")


def main():
    url, queue, step = sys.argv[1], sys.argv[2], sys.argv[3]
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    if step == "bind":
        ch.exchange_declare(exchange="logstash", exchange_type="topic", durable=False)
        ch.queue_declare(queue=queue, arguments={"x-expires": 600000})
        ch.queue_bind(queue=queue, exchange="logstash", routing_key=sys.argv[4])
    elif step == "read":
        marker, last = sys.argv[4].encode(), sys.argv[5].encode()
        done = False

        def on_message(channel, method, props, body):
            nonlocal done
            # One wait for events may deliver several messages: those after the last one
            # wanted must neither be printed nor undo the end.
            if done or marker not in body:
                return
            done = last in body
            print(json.dumps({"routing_key": method.routing_key,
                              "exchange": method.exchange,
                              "body": body.decode("utf-8", "replace"),
                              "properties": [n for n in PROPERTIES
                                             if getattr(props, n) is not None]}), flush=True)

        ch.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=True)
        deadline = time.monotonic() + LIMIT
        while not done and time.monotonic() < deadline:
            conn.process_data_events(time_limit=0.1)
        if not done:
            print(json.dumps({"timeout": "read"}), flush=True)
            sys.exit(1)
    conn.close()


if __name__ == "__main__":
    main()
