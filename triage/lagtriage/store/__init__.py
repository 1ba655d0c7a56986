"""The hang store: every hang ingested once, kept across versions and days.

db (tables, schema, merging writes), ingest (ingest and resymbolize), report
(the groups across the store) and cli (the store's commands of triage.py).
It reads the documents and judges hangs with the folder report's own
modules, and shares their records (records) and their way of showing text
and frames (shared); it imports nothing of the folder report's output
(report).
"""
