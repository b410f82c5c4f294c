#!/usr/bin/env python3
"""Writes a Local-API-shaped answer of ALERTS alerts (default 5000) with events and meta, about
16 MB, to the path given as the first argument. The content is deterministic."""
import json
import random
import sys


def alert(rng, n):
    ip = f"198.{n // 65536 % 256}.{n // 256 % 256}.{n % 256}"
    scenario = rng.choice(["crowdsecurity/ssh-bf", "crowdsecurity/http-probing", "crowdsecurity/http-crawl-non_statics",
                           "crowdsecurity/ssh-slow-bf", "crowdsecurity/http-bad-user-agent"])
    events = []
    for e in range(rng.randint(4, 6)):
        meta = [
            {"key": "source_ip", "value": ip},
            {"key": "service", "value": rng.choice(["ssh", "http", "nginx"])},
            {"key": "log_type", "value": rng.choice(["ssh_failed-auth", "http_access-log"])},
            {"key": "target_user", "value": rng.choice(["root", "admin", "ubuntu", "git", "postgres"])},
            {"key": "http_path", "value": "/" + "/".join(rng.choice(["wp-admin", "login.php", "api", "v1", ".env",
                                                                    "static", "index.html"]) for _ in range(3))},
            {"key": "http_user_agent", "value": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
            {"key": "datasource_path", "value": "/var/log/auth.log"},
            {"key": "timestamp", "value": f"2026-12-20T04:{e % 60:02d}:{n % 60:02d}Z"},
        ]
        events.append({"meta": meta, "timestamp": f"2026-12-20 04:{e % 60:02d}:{n % 60:02d} +0000 UTC"})
    return {
        "capacity": 5,
        "created_at": "2026-12-20T04:48:44Z",
        "decisions": [{
            "duration": "3h59m59.334358291s", "id": n, "origin": "crowdsec", "scenario": scenario,
            "scope": "Ip", "simulated": False, "type": "ban", "value": ip,
        }],
        "events": events,
        "events_count": len(events),
        "id": n,
        "labels": None,
        "leakspeed": "10s",
        "machine_id": "palisor-agent-0001",
        "message": f"Ip {ip} performed '{scenario}' ({len(events)} events over 2s) at 2026-12-20 04:48:44 +0000 UTC",
        "scenario": scenario,
        "scenario_hash": "4441dcff07020f6690d998b7101e642359ba405c2abb83565bbbdcee36de280f",
        "scenario_version": "0.1",
        "simulated": False,
        "source": {
            "as_name": "Example Net", "as_number": "64500", "cn": "FR", "ip": ip, "latitude": 48.85,
            "longitude": 2.35, "range": ip.rsplit(".", 1)[0] + ".0/24", "scope": "Ip", "value": ip,
        },
        "start_at": "2026-12-20 04:48:44 +0000 UTC",
        "stop_at": "2026-12-20 04:48:46 +0000 UTC",
        "uuid": f"{n:08x}-0000-4000-8000-000000000000",
    }


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rng = random.Random(42)
    with open(path, "w") as out:
        json.dump([alert(rng, n) for n in range(1, count + 1)], out, separators=(",", ":"))


if __name__ == "__main__":
    main()
