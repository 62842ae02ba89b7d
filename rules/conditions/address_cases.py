#!/usr/bin/env python3
"""Prints network-membership cases decided by Python's ipaddress module,
one per line: "<network> <mask> <client> <0|1>". The networks have host
bits set and masks on and off byte boundaries; the clients lie near the
network's edges. IPv4-mapped clients (::ffff:a.b.c.d) are IPv6 clients
too: they are tested against IPv6 networks, ::/0 and mapped networks
among them. A fixed seed keeps the cases the same from run to run."""
import ipaddress
import random
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)


def cases(version, bits, count):
    for _ in range(count):
        address = rng.getrandbits(bits)
        mask = rng.choice([0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, bits - 1, bits, rng.randrange(bits + 1)])
        network = ipaddress.ip_network((address, mask), strict=False)
        size = network.num_addresses
        base = int(network.network_address)
        for client in (base, base + size - 1, base - 1, base + size, rng.getrandbits(bits), base + rng.randrange(size)):
            client %= 1 << bits
            client_address = ipaddress.ip_address(client) if version == 4 else ipaddress.IPv6Address(client)
            inside = client_address in network
            shown = ipaddress.IPv4Address(address) if version == 4 else ipaddress.IPv6Address(address)
            print(f"{shown} {mask} {client_address} {int(inside)}")


def mapped_cases(count):
    mapped_base = int(ipaddress.IPv6Address("::ffff:0:0"))
    for _ in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            address, mask = 0, 0
        elif kind == 1:
            address, mask = mapped_base, 96
        elif kind == 2:
            address, mask = mapped_base | rng.getrandbits(32), rng.randrange(96, 129)
        else:
            address, mask = rng.getrandbits(128), rng.choice([0, 1, 16, 80, 95, 96, rng.randrange(129)])
        network = ipaddress.IPv6Network((address, mask), strict=False)
        for _ in range(3):
            client = ipaddress.IPv6Address(mapped_base | rng.getrandbits(32))
            print(f"{ipaddress.IPv6Address(address)} {mask} {client} {int(client in network)}")


cases(4, 32, 300)
cases(6, 128, 300)
mapped_cases(100)
