"""The Python peer of bench/cif-import: reads a SCHEDULE file with json and writes its
schedules with pymongo's insert_many of 1,000, converted to the same document shape.

    python3 bench/cif_peer.py URI FILE
"""
import datetime
import json
import sys
import time

import pymongo

DAYS = ["m", "t", "w", "th", "f", "s", "su"]


def text(v):
    if v is None:
        return ""
    return str(v).strip()


def date(s, end):
    try:
        d = datetime.datetime.strptime(s, "%Y-%m-%d")
    except (TypeError, ValueError):
        return None
    if end:
        d = d.replace(hour=23, minute=59, second=59, microsecond=999000)
    return d.replace(tzinfo=datetime.timezone.utc)


def stop(loc):
    out = {}
    passing = text(loc.get("pass")) != ""
    pd = "" if passing else text(loc.get("public_departure"))
    pa = "" if passing else text(loc.get("public_arrival"))
    pd = "" if pd == "0000" else pd[:4]
    pa = "" if pa == "0000" else pa[:4]
    wd = "" if passing else text(loc.get("departure"))[:4]
    wa = "" if passing else text(loc.get("arrival"))[:4]
    for k, v in (("publicDeparture", pd), ("wttDeparture", wd), ("publicArrival", pa), ("wttArrival", wa)):
        if v:
            out[k] = v
    if pd or pa:
        out["isPublic"] = True
    if text(loc.get("tiploc_code")):
        out["tiploc"] = text(loc.get("tiploc_code"))
    return out


def service(s):
    seg = s.get("schedule_segment") or {}
    if isinstance(seg, list):
        seg = seg[0] if seg else {}
    doc = {"transactionType": text(s.get("transaction_type")), "stpIndicator": text(s.get("CIF_stp_indicator")),
           "vstp": False, "operator": text(s.get("atoc_code")) or "UK", "trainUid": text(s.get("CIF_train_uid"))}
    for k, v in (("headcode", text(seg.get("signalling_id"))), ("powerType", text(seg.get("CIF_power_type")))):
        if v:
            doc[k] = v
    speed = text(seg.get("CIF_speed"))
    if speed.isdigit() and int(speed):
        doc["planSpeed"] = int(speed)
    for k, v in (("scheduleStartDate", date(s.get("schedule_start_date"), False)),
                 ("scheduleEndDate", date(s.get("schedule_end_date"), True))):
        if v:
            doc[k] = v
    days = [DAYS[i] for i, c in enumerate(text(s.get("schedule_days_runs"))[:7]) if c == "1"]
    if days:
        doc["daysRun"] = days
    stops = [stop(loc) for loc in seg.get("schedule_location") or []]
    if stops:
        doc["stops"] = stops
    return doc


def main():
    coll = pymongo.MongoClient(sys.argv[1]).daybrook.timetable
    batch, n, start = [], 0, time.monotonic()
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            rec = json.loads(line)
            s = rec.get("JsonScheduleV1")
            if s is None:
                continue
            batch.append(service(s))
            if len(batch) == 1000:
                coll.insert_many(batch)
                n += len(batch)
                batch = []
    if batch:
        coll.insert_many(batch)
        n += len(batch)
    secs = time.monotonic() - start
    print("python peer: %d schedules in %.1f s = %.0f schedules/s" % (n, secs, n / secs))


main()
