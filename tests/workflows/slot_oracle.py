# The latest slot of a grid of cadences at a grid of times, by Python's datetime. Prints one
# line per case: "<now> <kind> <weekday> <hour> <minute> <slot>", times in epoch seconds.
from datetime import datetime, timedelta, timezone


def latest(now, kind, weekday, hour, minute):
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    if kind == "hourly":
        return now.replace(minute=0, second=0, microsecond=0)
    if kind == "daily":
        slot = midnight + timedelta(hours=hour, minutes=minute)
        return slot - timedelta(days=1) if slot > now else slot
    back = (now.weekday() - weekday % 7) % 7
    slot = midnight - timedelta(days=back) + timedelta(hours=hour, minutes=minute)
    return slot - timedelta(days=7) if slot > now else slot


start = datetime(2026, 12, 14, tzinfo=timezone.utc)  # a Monday
times = [start + timedelta(days=d, hours=h, minutes=m, seconds=s)
         for d in range(0, 9) for h in (0, 8, 9, 23) for m in (0, 29, 30, 59) for s in (0, 30)]
times += [datetime(2024, 2, 29, 9, 30, tzinfo=timezone.utc), datetime(2027, 1, 1, 0, 0, 1, tzinfo=timezone.utc)]
cadences = [("hourly", 0, 0, 0)]
cadences += [("daily", 0, h, m) for h in (0, 9, 23) for m in (0, 30, 59)]
cadences += [("weekly", wd, h, m) for wd in (0, 2, 6, 7, 13, 4294967295) for h in (0, 9, 23) for m in (0, 30)]
for now in times:
    for kind, wd, h, m in cadences:
        print(int(now.timestamp()), kind, wd, h, m, int(latest(now, kind, wd, h, m).timestamp()))
