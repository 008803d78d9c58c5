#!/usr/bin/python3
"""The dependency rule between the server's folders: every include points down the road an
event takes, never back up. Exits non-zero, naming each include that breaks the rule.

    sources/ --> bus/ <-- history/ <-- subscribers/
        \\         ^          |
         `--> nats/ <-------'          (nats/: the NATS client, apart)

Top-level files are the ground (configuration, logging, metrics, the loops, HTTP, the status
page) or the spine (main, node, supervisor, the metrics listener, the configuration check):
the ground includes no folder, the spine anything."""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1] / "server"

# Folder -> the folders its files may include (besides their own, the ground and core/).
ALLOWED = {
    "bus": set(),
    "nats": set(),
    "history": {"bus", "nats"},
    "sources": {"bus", "nats"},
    "subscribers": {"bus", "history"},
}
# Of subscribers' includes of history/, the archive's interface only.
ONLY = {("subscribers", "history"): {"archive.hpp"}}
SPINE = {"main.cpp", "node.cpp", "node.hpp", "supervisor.cpp", "supervisor.hpp", "metrics_listener.cpp",
         "metrics_listener.hpp", "check_config.cpp", "check_config.hpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"server/([^"]+)"', re.M)


def room(path):
    rel = path.relative_to(ROOT)
    return rel.parts[0] if len(rel.parts) > 1 else None


def main():
    faults = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        here = room(path)
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            parts = target.split("/")
            there = parts[0] if len(parts) > 1 else None
            where = path.relative_to(ROOT.parent)
            if there is None:  # a top-level file
                if target in SPINE and path.name not in SPINE:
                    faults.append(f"{where}: {here + '/' if here else 'the ground'} includes the spine ({target})")
                continue
            if there == here:
                continue
            if here is None:
                if path.name not in SPINE:
                    faults.append(f"{where}: the ground includes {there}/ ({target})")
            elif there not in ALLOWED[here]:
                faults.append(f"{where}: {here}/ includes {there}/ ({target})")
            elif (here, there) in ONLY and parts[-1] not in ONLY[(here, there)]:
                faults.append(f"{where}: {here}/ includes {target}, not only the interface")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
