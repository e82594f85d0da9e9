#!/usr/bin/env python3
"""What another program on the machine can do to vono-local-stack by opening connections and
never finishing them: the stack's memory (RSS) and the time a normal GET takes meanwhile.

    bench/localstack/stack_flood.py <vono-local-stack program> [--runs 5] [--heads 3000] [--bodies 300]

Each run starts the stack on a free port of 127.0.0.1 with the open-file limit of a desktop
session (1024), opens `bodies` connections whose 1 MiB body never ends (one byte short) and then `heads` whose
request head never ends (until the stack takes no more), waits for the stack to settle, then
reads its RSS and times 10 GETs of /viewer.css (each given 3 s; one that gets no answer counts as
3 s). Prints each run and
the medians with their spread, and the load average before and after. Loopback only.
"""
import argparse
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import time

BODY = 1024 * 1024


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def start_stack(program):
    def desktop_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    stack = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=desktop_limit, text=True)
    line = stack.stdout.readline()
    port = re.search(r"http://127\.0\.0\.1:(\d+)", line)
    if not port:
        stack.kill()
        sys.exit(f"the stack did not start: {line}")
    # Its log goes on; nobody reads it, so it must not fill the pipe.
    subprocess.Popen(["cat"], stdin=stack.stdout, stdout=subprocess.DEVNULL)
    return stack, int(port.group(1))


def get_ms(port):
    begun = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as connection:
            connection.sendall(f"GET /viewer.css HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            received = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
            if not received.startswith(b"HTTP/1.1 200"):
                return 3_000.0
    except OSError:
        return 3_000.0
    return (time.monotonic() - begun) * 1000


def one_run(program, heads, bodies):
    stack, port = start_stack(program)
    held = []
    try:
        time.sleep(0.5)
        idle_rss = rss_mib(stack.pid)
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        chunk = b" " * 65536
        refused = 0
        for _ in range(bodies):
            if refused >= 20:
                break
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=0.2)
                connection.settimeout(2)
                connection.sendall(b"POST /local/invite HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
                                   + f"Content-Length: {BODY}\r\n\r\n".encode())
                sent = 0
                while sent < BODY - 1:
                    sent += connection.send(chunk[: min(len(chunk), BODY - 1 - sent)])
                held.append(connection)
                refused = 0
            except OSError:
                refused += 1
        refused = 0
        for _ in range(heads):
            # A stack out of descriptors leaves new connections in the listen queue: once a few
            # in a row are not taken, the rest would not be either.
            if refused >= 20:
                break
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=0.2)
                connection.sendall(b"GET /index.html HTTP/1.1\r\n" + host + b"X-Unfinished: ")
                held.append(connection)
                refused = 0
            except OSError:
                refused += 1
        time.sleep(2)
        flooded_rss = rss_mib(stack.pid)
        gets = [get_ms(port) for _ in range(10)]
        open_now = sum(1 for connection in held if connection.fileno() >= 0)
        return idle_rss, flooded_rss, statistics.median(gets), max(gets), open_now
    finally:
        for connection in held:
            connection.close()
        stack.terminate()
        stack.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--heads", type=int, default=3000)
    parser.add_argument("--bodies", type=int, default=300)
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))

    print(f"load before: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    results = []
    for run in range(options.runs):
        idle, flooded, median_get, worst_get, opened = one_run(options.program, options.heads, options.bodies)
        results.append((idle, flooded, median_get, worst_get))
        print(f"run {run + 1}: {opened} flood connections opened; RSS idle {idle:.1f} MiB, flooded {flooded:.1f} MiB; "
              f"GET median {median_get:.1f} ms, slowest {worst_get:.1f} ms", flush=True)
    print(f"load after: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    flooded = [r[1] for r in results]
    gets = [r[2] for r in results]
    print(f"flooded RSS: median {statistics.median(flooded):.1f} MiB (runs {min(flooded):.1f}-{max(flooded):.1f}); "
          f"GET: median {statistics.median(gets):.1f} ms (runs {min(gets):.1f}-{max(gets):.1f})")


if __name__ == "__main__":
    main()
