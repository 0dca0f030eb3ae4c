#!/usr/bin/python3
"""Counts what leaves a namespace's interface for addresses outside its subnet: UDP datagrams from the
discovery port and TCP connection attempts. Usage: watch_egress.py <interface> <own address> <prefix len>
<figures file>; runs until killed, rewriting the figures file every half second. The first few packets
counted as outside are listed with their destination, so that a failure names what was sent where."""
import ipaddress
import json
import socket
import struct
import sys
import time

interface, own, prefix, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
subnet = ipaddress.ip_network(f"{own}/{prefix}", strict=False)
sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
sniffer.bind((interface, 0))
sniffer.settimeout(0.5)
counts = {"udp_replies_outside": 0, "tcp_dials_outside": 0, "udp_replies_inside": 0, "outside": []}


def note_outside(kind, destination, port):
    if len(counts["outside"]) < 20:
        counts["outside"].append(f"{time.time():.3f} {kind} {destination}:{port}")
last = 0.0
while True:
    try:
        frame, meta = sniffer.recvfrom(65535)
    except socket.timeout:
        frame, meta = None, None
    if frame and meta[2] == socket.PACKET_OUTGOING and len(frame) >= 34 and frame[12:14] == b"\x08\x00":
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        source, destination = ipaddress.ip_address(ip[12:16]), ipaddress.ip_address(ip[16:20])
        outside = destination not in subnet and str(destination) != "255.255.255.255"
        if ip[9] == 17 and struct.unpack("!H", ip[header:header + 2])[0] == 8788 and str(source) == own:
            if destination != subnet.broadcast_address and str(destination) != "255.255.255.255":
                counts["udp_replies_outside" if outside else "udp_replies_inside"] += 1
                if outside:
                    note_outside("udp", destination, struct.unpack("!H", ip[header + 2:header + 4])[0])
        elif ip[9] == 6 and outside and (ip[header + 13] & 0x12) == 0x02:
            counts["tcp_dials_outside"] += 1
            note_outside("tcp", destination, struct.unpack("!H", ip[header + 2:header + 4])[0])
    if time.monotonic() - last > 0.5:
        last = time.monotonic()
        with open(path, "w") as out:
            json.dump(counts, out)
