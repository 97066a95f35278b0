# Example adapter program for the darwin entrypoint, started by the system python3.
import json
import sys

json.load(sys.stdin)
json.dump({"path": "render.png", "bytes": 0}, sys.stdout)
