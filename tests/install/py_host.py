"""A Python host of the installed library: TCP echo between a server and a
client, then blocks through a ring, all in this process. Finds the C library
on the system's search path (QZCOMM_LIBRARY unset). Prints "python host ok
VERSION" when both links worked.

    python3 py_host.py PACKAGE_DIR VERSION PORT RINGNAME
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])
import qzcomm  # noqa: E402

version, port, ring = sys.argv[2], int(sys.argv[3]), sys.argv[4]
assert qzcomm.library_version() == version, qzcomm.library_version()
echo, blocks = bytearray(), []
got_echo, got_blocks = threading.Event(), threading.Event()


def on_echo(data):
    echo.extend(data)
    if len(echo) >= 15:
        got_echo.set()


def on_block(block):
    blocks.append(bytes(block))
    if len(blocks) == 100:
        got_blocks.set()


with qzcomm.TcpServer(on_recv=lambda d, cid: server.send(d, cid)) as server, \
        qzcomm.TcpClient(on_recv=on_echo) as client:
    server.start(port)
    client.start("127.0.0.1", port)
    client.send(b"hello from Python"[:15])
    assert got_echo.wait(60) and bytes(echo) == b"hello from Pyth"
with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
    consumer.start(ring, 256)
    producer.start(ring, 256)
    for i in range(100):
        producer.send(b"block %d" % i)
    assert got_blocks.wait(60) and blocks == [b"block %d" % i for i in range(100)]
print("python host ok", qzcomm.library_version())
