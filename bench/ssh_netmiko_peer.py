#!/usr/bin/python3
"""Comparison peer for ssh_bench: netmiko's send_command_timing with its
defaults, on one session to a test guest.

usage: ssh_netmiko_peer.py HOST KEY_FILE COUNT
Prints one line: "netmiko connect_s=<s> median_ms=<ms> p95_ms=<ms> n=<count>".
"""
import statistics
import sys
import time

from netmiko import ConnectHandler


def main():
    host, key_file, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = time.monotonic()
    conn = ConnectHandler(device_type="linux", host=host, username="root",
                          use_keys=True, key_file=key_file, allow_agent=False,
                          ssh_strict=False, system_host_keys=False)
    connect_s = time.monotonic() - start
    times = []
    for _ in range(count):
        t0 = time.monotonic()
        out = conn.send_command_timing("echo hi")
        times.append((time.monotonic() - t0) * 1000.0)
        if "hi" not in out:
            print("netmiko: unexpected output %r" % out, file=sys.stderr)
    conn.disconnect()
    times.sort()
    p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
    print("netmiko connect_s=%.3f median_ms=%.1f p95_ms=%.1f n=%d"
          % (connect_s, statistics.median(times), p95, count))


if __name__ == "__main__":
    main()
