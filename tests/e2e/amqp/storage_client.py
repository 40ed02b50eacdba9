#!/usr/bin/python3
"""An independent AMQP client of the storage message API, as another platform service would be.

  storage_client.py URL EXCHANGE REPLY_QUEUE

The reply queue (named, not exclusive, so a later run can drain it) is bound to EXCHANGE with
its own name as the key: it receives the replies of requests whose reply-to is that name.
Reads one JSON step per line on standard input and prints one JSON line per reply:
  {"wait_consumer": QUEUE}       wait until QUEUE exists and has a consumer
  {"key": ..., "body": ... | "body_b64": ..., "content_type", "correlation_id", "reply_to",
   "headers", "repeat": N}       publish (N times, correlation ids suffixed with -0, -1, ...)
  {"expect": N}                  wait until N replies in all have been received
  {"drain": true}                print the replies waiting in the queue
A reply line: {"correlation_id", "content_type", "routing_key", "body", "properties"}. A step
that cannot finish within 120 s prints {"timeout": ...} and exits with status 1.
"""
import base64
import json
import sys
import time

import pika

LIMIT = 120.0


def reply_line(method, props, body):
    names = [n for n in ("content_type", "content_encoding", "headers", "delivery_mode",
                         "priority", "correlation_id", "reply_to", "expiration", "message_id",
                         "timestamp", "type", "user_id", "app_id")
             if getattr(props, n) is not None]
    return json.dumps({"correlation_id": props.correlation_id,
                       "content_type": props.content_type,
                       "routing_key": method.routing_key,
                       "body": body.decode("utf-8", "replace"),
                       "properties": names})


def wait_consumer(params, queue):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        try:
            conn = pika.BlockingConnection(params)
            try:
                ok = conn.channel().queue_declare(queue=queue, passive=True)
                if ok.method.consumer_count > 0:
                    return True
            finally:
                if conn.is_open:
                    conn.close()
        except pika.exceptions.AMQPError:
            pass
        time.sleep(0.1)
    return False


def main():
    url, exchange, reply_queue = sys.argv[1], sys.argv[2], sys.argv[3]
    params = pika.URLParameters(url)
    conn = pika.BlockingConnection(params)
    ch = conn.channel()
    ch.exchange_declare(exchange=exchange, exchange_type="direct", durable=True)
    ch.queue_declare(queue=reply_queue)
    ch.queue_bind(queue=reply_queue, exchange=exchange, routing_key=reply_queue)
    received = 0

    def on_reply(channel, method, props, body):
        nonlocal received
        received += 1
        print(reply_line(method, props, body), flush=True)

    consuming = False
    for line in sys.stdin:
        if not line.strip():
            continue
        step = json.loads(line)
        if "wait_consumer" in step:
            if not wait_consumer(params, step["wait_consumer"]):
                print(json.dumps({"timeout": "wait_consumer"}), flush=True)
                sys.exit(1)
        elif "key" in step:
            body = base64.b64decode(step["body_b64"]) if "body_b64" in step else \
                step.get("body", "").encode()
            repeat = step.get("repeat")
            for i in range(repeat or 1):
                cid = step.get("correlation_id")
                if repeat is not None and cid is not None:
                    cid = f"{cid}-{i}"
                props = pika.BasicProperties(content_type=step.get("content_type"),
                                             correlation_id=cid,
                                             reply_to=step.get("reply_to", reply_queue),
                                             headers=step.get("headers"))
                ch.basic_publish(exchange=exchange, routing_key=step["key"], body=body,
                                 properties=props)
        elif "expect" in step:
            if not consuming:
                ch.basic_consume(queue=reply_queue, on_message_callback=on_reply, auto_ack=True)
                consuming = True
            deadline = time.monotonic() + LIMIT
            while received < step["expect"] and time.monotonic() < deadline:
                conn.process_data_events(time_limit=0.1)
            if received < step["expect"]:
                print(json.dumps({"timeout": "expect", "received": received}), flush=True)
                sys.exit(1)
        elif "drain" in step:
            while True:
                method, props, body = ch.basic_get(queue=reply_queue, auto_ack=True)
                if method is None:
                    break
                print(reply_line(method, props, body), flush=True)
    conn.close()


if __name__ == "__main__":
    main()
