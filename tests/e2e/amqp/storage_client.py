#!/usr/bin/python3
"""An independent AMQP client of the storage message API, as another platform service would be.

Reads one JSON request per line on standard input, prints one JSON line per reply received.

  storage_client.py URL EXCHANGE REPLY_KEY [--timeout SECONDS]

Request line: {"key": "storage.cmd.get", "body": "...", "body_b64": "...", "content_type": "...",
"correlation_id": "...", "reply_to": "...", "headers": {...}, "expect": N}. "expect" waits for
N replies in all before reading the next line. Output line per reply: {"correlation_id",
"content_type", "routing_key", "body", "properties": [set property names]}.
"""
import base64
import json
import sys
import time

import pika


def main():
    url, exchange, reply_key = sys.argv[1], sys.argv[2], sys.argv[3]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--timeout" else 60.0
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    ch.exchange_declare(exchange=exchange, exchange_type="direct", durable=True)
    queue = ch.queue_declare(queue="", exclusive=True).method.queue
    ch.queue_bind(queue=queue, exchange=exchange, routing_key=reply_key)
    received = 0

    def on_reply(channel, method, props, body):
        nonlocal received
        received += 1
        names = [n for n in ("content_type", "content_encoding", "headers", "delivery_mode",
                             "priority", "correlation_id", "reply_to", "expiration",
                             "message_id", "timestamp", "type", "user_id", "app_id")
                 if getattr(props, n) is not None]
        print(json.dumps({"correlation_id": props.correlation_id,
                          "content_type": props.content_type,
                          "routing_key": method.routing_key,
                          "body": body.decode("utf-8", "replace"),
                          "properties": names}), flush=True)

    ch.basic_consume(queue=queue, on_message_callback=on_reply, auto_ack=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        if "key" in req:
            body = base64.b64decode(req["body_b64"]) if "body_b64" in req else \
                req.get("body", "").encode()
            props = pika.BasicProperties(content_type=req.get("content_type"),
                                         correlation_id=req.get("correlation_id"),
                                         reply_to=req.get("reply_to", reply_key),
                                         headers=req.get("headers"))
            ch.basic_publish(exchange=exchange, routing_key=req["key"], body=body,
                             properties=props)
        deadline = time.monotonic() + timeout
        while received < req.get("expect", 0) and time.monotonic() < deadline:
            conn.process_data_events(time_limit=0.2)
        if received < req.get("expect", 0):
            print(json.dumps({"timeout": True, "received": received}), flush=True)
            sys.exit(1)
    conn.close()


if __name__ == "__main__":
    main()
