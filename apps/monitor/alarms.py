"""The alarm rules. Each has its settings in RULE_SETTINGS, changed with --rule NAME=VALUE."""
import numpy

RULE_SETTINGS = {
    # noisy pixel: a pixel with at least noisy_min_hits hits and more than
    # noisy_factor times the median hits of the pixels that have any.
    "noisy_factor": 4.0,
    "noisy_min_hits": 20,
    # rate drop: while a scan runs, the newest hit rate below
    # rate_drop_fraction of the mean of the rates of the last rate_window_s
    # seconds (at least three earlier samples, mean above zero).
    "rate_drop_fraction": 0.2,
    "rate_window_s": 10.0,
    # chip not answering: nothing from a chip whose scan has not ended for
    # silent_s seconds.
    "silent_s": 5.0,
    # readout errors: at least error_limit failed calls reported by the
    # chip's publisher, or its scan ended failed.
    "error_limit": 1,
}
MAX_LISTED_PIXELS = 10


def parse_rule(text, settings):
    """Sets one rule setting from NAME=VALUE; raises ValueError with a readable message."""
    name, equals, value = text.partition("=")
    if not equals or name not in settings:
        raise ValueError(f"--rule '{text}' is not NAME=VALUE with NAME one of {', '.join(settings)}")
    try:
        settings[name] = type(settings[name])(float(value))
    except ValueError:
        raise ValueError(f"--rule {name} takes a number, not '{value}'") from None


def noisy_pixels(occupancy, settings):
    counts = occupancy[occupancy > 0]
    if counts.size == 0:
        return []
    limit = max(settings["noisy_min_hits"], settings["noisy_factor"] * float(numpy.median(counts)))
    rows, columns = numpy.nonzero(occupancy > limit)
    order = numpy.argsort(-occupancy[rows, columns])[:MAX_LISTED_PIXELS]
    return [(int(columns[i]) + 1, int(rows[i]) + 1, int(occupancy[rows[i], columns[i]])) for i in order]


def rate_dropped(rates, settings):
    if len(rates) < 4:
        return None
    newest_time, newest, _ = rates[-1]
    earlier = [hit for t, hit, _ in list(rates)[:-1] if newest_time - t <= settings["rate_window_s"]]
    if len(earlier) < 3:
        return None
    mean = sum(earlier) / len(earlier)
    if mean > 0 and newest < settings["rate_drop_fraction"] * mean:
        return newest, mean
    return None


def evaluate(chip, now, settings):
    """The chip's alarms now, each {rule, message}."""
    alarms = []
    for column, row, hits in noisy_pixels(chip.occupancy, settings):
        alarms.append({"rule": "noisy_pixel", "column": column, "row": row,
                       "message": f"noisy pixel column {column} row {row}: {hits} hits"})
    if chip.running():
        dropped = rate_dropped(chip.rates, settings)
        if dropped:
            alarms.append({"rule": "rate_drop",
                           "message": f"hit rate dropped to {dropped[0]:.0f}/s from {dropped[1]:.0f}/s"})
        silent = now - chip.last_seen
        if silent > settings["silent_s"]:
            alarms.append({"rule": "not_answering",
                           "message": f"nothing from the chip for {silent:.0f} s while its scan runs"})
    if len(chip.errors) >= settings["error_limit"] or chip.outcome == "failed":
        last = chip.errors[-1]["message"] if chip.errors else chip.outcome_message
        alarms.append({"rule": "readout_errors",
                       "message": f"{len(chip.errors)} readout errors; last: {last}"})
    return alarms
