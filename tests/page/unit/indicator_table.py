#!/usr/bin/env python3
"""Writes indicator_fixture.mjs beside it: bar series and their indicator values.

Written apart from the page's code, from the terminals' formulas, transcribed
into the few series functions of their formula language below (REF, MA, SUM,
HHV, LLV, COUNT, AVEDEV, EMA, SMA) and worked out in exact rational
arithmetic (BOLL's square root to 30 digits), so that the table checks the
page's floating-point module rather than restating it.

    python3 tests/page/unit/indicator_table.py
"""
from decimal import Decimal, getcontext
from fractions import Fraction as F
from pathlib import Path

getcontext().prec = 30

# --- The formula language: series are lists, None where there is no value. ---


def each(f, *series):
    """f at every bar whose inputs all have values; a division by zero has none."""
    out = []
    for args in zip(*series):
        if any(a is None for a in args):
            out.append(None)
            continue
        try:
            out.append(f(*args))
        except ZeroDivisionError:
            out.append(None)
    return out


def REF(x, n):
    return [x[i - n] if i >= n else None for i in range(len(x))]


def over(x, n, f):
    out = []
    for i in range(len(x)):
        window = x[i - n + 1:i + 1] if i >= n - 1 else None
        out.append(None if window is None or None in window else f(window))
    return out


def MA(x, n):
    return over(x, n, lambda w: F(sum(w), n))


def SUM(x, n):
    return over(x, n, sum)


def HHV(x, n):
    return over(x, n, max)


def LLV(x, n):
    return over(x, n, min)


def COUNT(condition, n):
    return SUM([None if c is None else int(c) for c in condition], n)


def AVEDEV(x, n):
    def deviation(w):
        mean = F(sum(w), n)
        return sum(abs(v - mean) for v in w) / n
    return over(x, n, deviation)


def recursive(x, first, step):
    """Y from the first X that has a value: Y = first(X), then step(X, Y')."""
    out, y = [], None
    for v in x:
        if v is None:
            assert y is None, "no gap after the start"
        else:
            y = first(v) if y is None else step(v, y)
        out.append(y)
    return out


def EMA(x, n):
    return recursive(x, lambda v: v, lambda v, y: (2 * v + (n - 1) * y) / (n + 1))


def SMA(x, n, m, start=None):
    first = (lambda v: v) if start is None else (lambda v: (m * v + (n - m) * start) / n)
    return recursive(x, first, lambda v, y: (m * v + (n - m) * y) / n)


def decimal(value):
    return Decimal(value.numerator) / Decimal(value.denominator)


def sqrt(value):
    return decimal(value).sqrt()


# --- The indicators, as the terminals write them. ---


class Bars:
    def __init__(self, rows):
        self.O = [F(r[0]) for r in rows]
        self.H = [F(r[1]) for r in rows]
        self.L = [F(r[2]) for r in rows]
        self.C = [F(r[3]) for r in rows]
        self.V = [F(r[4]) for r in rows]


def MA_(b, p):
    return {f"ma{i}": MA(b.C, p[f"n{i}"]) for i in (1, 2, 3, 4)}


def EXPMA(b, p):
    return {"exp1": EMA(b.C, p["m1"]), "exp2": EMA(b.C, p["m2"])}


def BOLL(b, p):
    n, width = p["n"], p["p"]
    mid = MA(b.C, n)
    variance = over(b.C, n, lambda w: sum((v - F(sum(w), n)) ** 2 for v in w) / n)
    sd = [None if v is None else sqrt(v) for v in variance]
    return {"mid": mid,
            "upper": each(lambda m, s: decimal(m) + width * s, mid, sd),
            "lower": each(lambda m, s: decimal(m) - width * s, mid, sd)}


def SAR(b, p):
    """From bar N: a rise if the N-th close is not below the first (SAR at the
    window's lowest low, EP its highest high), a fall otherwise; then
    SAR = SAR' + AF·(EP − SAR'); a bar through SAR turns it to the extreme of the
    trend so far and this bar, and starts the other trend at this bar's extreme;
    a new extreme raises AF by S% up to M%."""
    n, step, top = p["n"], F(p["s"], 100), F(p["m"], 100)
    out = [None] * len(b.C)
    if len(b.C) < n:
        return {"sar": out}
    up = b.C[n - 1] >= b.C[0]
    hi, lo = max(b.H[:n]), min(b.L[:n])
    sar, ep, af = (lo, hi, step) if up else (hi, lo, step)
    out[n - 1] = sar
    for i in range(n, len(b.C)):
        sar = sar + af * (ep - sar)
        if up and b.L[i] < sar:
            up, sar, ep, af = False, max(ep, b.H[i]), b.L[i], step
        elif not up and b.H[i] > sar:
            up, sar, ep, af = True, min(ep, b.L[i]), b.H[i], step
        elif up and b.H[i] > ep:
            ep, af = b.H[i], min(af + step, top)
        elif not up and b.L[i] < ep:
            ep, af = b.L[i], min(af + step, top)
        out[i] = sar
    return {"sar": out}


def BBI(b, p):
    return {"bbi": each(lambda a, c, d, e: (a + c + d + e) / 4,
                        *(MA(b.C, p[k]) for k in ("n1", "n2", "n3", "n4")))}


def ENE(b, p):
    upper = each(lambda m: (1 + F(p["m1"], 100)) * m, MA(b.C, p["n"]))
    lower = each(lambda m: (1 - F(p["m2"], 100)) * m, MA(b.C, p["n"]))
    return {"upper": upper, "lower": lower, "ene": each(lambda u, l: (u + l) / 2, upper, lower)}


def VOL(b, p):
    return {"vol": b.V, "mavol1": MA(b.V, p["m1"]), "mavol2": MA(b.V, p["m2"])}


def MACD(b, p):
    dif = each(lambda a, c: a - c, EMA(b.C, p["short"]), EMA(b.C, p["long"]))
    dea = EMA(dif, p["mid"])
    return {"dif": dif, "dea": dea, "bar": each(lambda d, e: 2 * (d - e), dif, dea)}


def KDJ(b, p):
    """RSV over the bars so far while fewer than N, 50 where the range is one price."""
    n = p["n"]
    rsv = []
    for i in range(len(b.C)):
        hi, lo = max(b.H[max(0, i - n + 1):i + 1]), min(b.L[max(0, i - n + 1):i + 1])
        rsv.append((b.C[i] - lo) / (hi - lo) * 100 if hi != lo else F(50))
    k = SMA(rsv, p["m1"], 1, start=F(50))
    d = SMA(k, p["m2"], 1, start=F(50))
    return {"k": k, "d": d, "j": each(lambda x, y: 3 * x - 2 * y, k, d)}


def RSI(b, p):
    lc = REF(b.C, 1)
    rise = each(lambda c, l: max(c - l, 0), b.C, lc)
    move = each(lambda c, l: abs(c - l), b.C, lc)
    return {f"rsi{i}": each(lambda u, a: u / a * 100, SMA(rise, p[f"n{i}"], 1), SMA(move, p[f"n{i}"], 1))
            for i in (1, 2, 3)}


def DMI(b, p):
    n, m = p["n"], p["m"]
    lc = REF(b.C, 1)
    mtr = SUM(each(lambda h, l, c: max(max(h - l, abs(h - c)), abs(c - l)), b.H, b.L, lc), n)
    hd = each(lambda h, r: h - r, b.H, REF(b.H, 1))
    ld = each(lambda r, l: r - l, REF(b.L, 1), b.L)
    dmp = SUM(each(lambda x, y: x if x > 0 and x > y else 0, hd, ld), n)
    dmm = SUM(each(lambda x, y: y if y > 0 and y > x else 0, hd, ld), n)
    pdi = each(lambda x, t: x * 100 / t, dmp, mtr)
    mdi = each(lambda x, t: x * 100 / t, dmm, mtr)
    adx = MA(each(lambda x, y: abs(y - x) / (y + x) * 100, pdi, mdi), m)
    adxr = each(lambda a, r: (a + r) / 2, adx, REF(adx, m))
    return {"pdi": pdi, "mdi": mdi, "adx": adx, "adxr": adxr}


def WR(b, p):
    def wr(n):
        return each(lambda h, l, c: 100 * (h - c) / (h - l), HHV(b.H, n), LLV(b.L, n), b.C)
    return {"wr1": wr(p["n"]), "wr2": wr(p["n1"])}


def CCI(b, p):
    n = p["n"]
    typ = [(h + l + c) / 3 for h, l, c in zip(b.H, b.L, b.C)]
    return {"cci": each(lambda t, m, d: (t - m) / (F(15, 1000) * d), typ, MA(typ, n), AVEDEV(typ, n))}


def BIAS(b, p):
    return {f"bias{i}": each(lambda c, m: (c - m) / m * 100, b.C, MA(b.C, p[f"n{i}"])) for i in (1, 2, 3)}


def OBV(b, p):
    """The sum from the first bar, which has no close before it and adds nothing."""
    lc = REF(b.C, 1)
    va = [0 if l is None or c == l else (v if c > l else -v) for c, l, v in zip(b.C, lc, b.V)]
    obv, running = [], F(0)
    for v in va:
        running += v
        obv.append(running)
    return {"obv": obv, "maobv": MA(obv, p["m"])}


def TRIX(b, p):
    n = p["n"]
    mtr = EMA(EMA(EMA(b.C, n), n), n)
    trix = each(lambda x, r: (x - r) / r * 100, mtr, REF(mtr, 1))
    return {"trix": trix, "matrix": MA(trix, p["m"])}


def ROC(b, p):
    roc = each(lambda c, r: 100 * (c - r) / r, b.C, REF(b.C, p["n"]))
    return {"roc": roc, "maroc": MA(roc, p["m"])}


def MTM(b, p):
    mtm = each(lambda c, r: c - r, b.C, REF(b.C, p["n"]))
    return {"mtm": mtm, "mtmma": MA(mtm, p["m"])}


def PSY(b, p):
    n = p["n"]
    psy = each(lambda k: F(k, n) * 100, COUNT(each(lambda c, r: c > r, b.C, REF(b.C, 1)), n))
    return {"psy": psy, "psyma": MA(psy, p["m"])}


def VR(b, p):
    n = p["n"]
    lc = REF(b.C, 1)
    th = SUM(each(lambda c, l, v: v if c > l else 0, b.C, lc, b.V), n)
    tl = SUM(each(lambda c, l, v: v if c < l else 0, b.C, lc, b.V), n)
    tq = SUM(each(lambda c, l, v: v if c == l else 0, b.C, lc, b.V), n)
    vr = each(lambda h, l, q: 100 * (h * 2 + q) / (l * 2 + q), th, tl, tq)
    return {"vr": vr, "mavr": MA(vr, p["m"])}


def CR(b, p):
    n = p["n"]
    mid = each(lambda x: x / 2, REF([h + l for h, l in zip(b.H, b.L)], 1))
    cr = each(lambda s, w: s / w * 100,
              SUM(each(lambda h, m: max(0, h - m), b.H, mid), n),
              SUM(each(lambda m, l: max(0, m - l), mid, b.L), n))
    out = {"cr": cr}
    for i in (1, 2, 3, 4):
        m = p[f"m{i}"]
        out[f"ma{i}"] = REF(MA(cr, m), int(F(m) / F(5, 2) + 1))  # the terminals drop the fraction
    return out


def DMA(b, p):
    dif = each(lambda a, c: a - c, MA(b.C, p["n1"]), MA(b.C, p["n2"]))
    return {"dif": dif, "difma": MA(dif, p["m"])}


def EMV(b, p):
    n = p["n"]
    volume = each(lambda a, v: a / v, MA(b.V, n), b.V)
    hl = [h + l for h, l in zip(b.H, b.L)]
    mid = each(lambda x, r: 100 * (x - r) / x, hl, REF(hl, 1))
    rng = [h - l for h, l in zip(b.H, b.L)]
    emv = MA(each(lambda m, v, r, a: m * v * r / a, mid, volume, rng, MA(rng, n)), n)
    return {"emv": emv, "maemv": MA(emv, p["m"])}


def ASI(b, p):
    lc, lo, ll = REF(b.C, 1), REF(b.O, 1), REF(b.L, 1)
    si = []
    for i in range(len(b.C)):
        if i == 0:
            si.append(None)
            continue
        aa, bb = abs(b.H[i] - lc[i]), abs(b.L[i] - lc[i])
        cc, dd = abs(b.H[i] - ll[i]), abs(lc[i] - lo[i])
        if aa > bb and aa > cc:
            r = aa + bb / 2 + dd / 4
        elif bb > cc and bb > aa:
            r = bb + aa / 2 + dd / 4
        else:
            r = cc + dd / 4
        x = b.C[i] - lc[i] + (b.C[i] - b.O[i]) / 2 + lc[i] - lo[i]
        si.append(None if r == 0 else 16 * x / r * max(aa, bb))
    asi = SUM(si, p["m1"])
    return {"asi": asi, "asit": MA(asi, p["m2"])}


# id: (kind, default parameters in the terminals' order, lines, formula)
INDICATORS = {
    "ma": ("overlay", dict(n1=5, n2=10, n3=20, n4=60), MA_),
    "expma": ("overlay", dict(m1=12, m2=50), EXPMA),
    "boll": ("overlay", dict(n=20, p=2), BOLL),
    "sar": ("overlay", dict(n=10, s=2, m=20), SAR),
    "bbi": ("overlay", dict(n1=3, n2=6, n3=12, n4=24), BBI),
    "ene": ("overlay", dict(n=10, m1=11, m2=9), ENE),
    "vol": ("pane", dict(m1=5, m2=10), VOL),
    "macd": ("pane", dict(short=12, long=26, mid=9), MACD),
    "kdj": ("pane", dict(n=9, m1=3, m2=3), KDJ),
    "rsi": ("pane", dict(n1=6, n2=12, n3=24), RSI),
    "dmi": ("pane", dict(n=14, m=6), DMI),
    "wr": ("pane", dict(n=10, n1=6), WR),
    "cci": ("pane", dict(n=14), CCI),
    "bias": ("pane", dict(n1=6, n2=12, n3=24), BIAS),
    "obv": ("pane", dict(m=30), OBV),
    "trix": ("pane", dict(n=12, m=9), TRIX),
    "roc": ("pane", dict(n=12, m=6), ROC),
    "mtm": ("pane", dict(n=12, m=6), MTM),
    "psy": ("pane", dict(n=12, m=6), PSY),
    "vr": ("pane", dict(n=26, m=6), VR),
    "cr": ("pane", dict(n=26, m1=10, m2=20, m3=40, m4=62), CR),
    "dma": ("pane", dict(n1=10, n2=50, m=10), DMA),
    "emv": ("pane", dict(n=14, m=9), EMV),
    "asi": ("pane", dict(m1=26, m2=10), ASI),
}

# Other parameters: "alt" on the long series, windows of a few bars on the short ones.
ALT = {
    "ma": dict(n1=3, n2=7, n3=15, n4=30), "expma": dict(m1=5, m2=20), "boll": dict(n=10, p=3),
    "sar": dict(n=4, s=3, m=15), "bbi": dict(n1=2, n2=4, n3=8, n4=16), "ene": dict(n=20, m1=6, m2=4),
    "vol": dict(m1=3, m2=20), "macd": dict(short=6, long=19, mid=5), "kdj": dict(n=5, m1=4, m2=2),
    "rsi": dict(n1=3, n2=9, n3=14), "dmi": dict(n=7, m=4), "wr": dict(n=14, n1=3), "cci": dict(n=7),
    "bias": dict(n1=3, n2=9, n3=30), "obv": dict(m=10), "trix": dict(n=6, m=5), "roc": dict(n=5, m=3),
    "mtm": dict(n=5, m=3), "psy": dict(n=6, m=3), "vr": dict(n=10, m=4),
    "cr": dict(n=10, m1=5, m2=8, m3=13, m4=21), "dma": dict(n1=5, n2=20, m=6), "emv": dict(n=6, m=4),
    "asi": dict(m1=10, m2=5),
}
SMALL = {
    "ma": dict(n1=2, n2=3, n3=4, n4=5), "expma": dict(m1=2, m2=3), "boll": dict(n=3, p=2),
    "sar": dict(n=3, s=2, m=20), "bbi": dict(n1=1, n2=2, n3=3, n4=4), "ene": dict(n=3, m1=11, m2=9),
    "vol": dict(m1=2, m2=3), "macd": dict(short=3, long=5, mid=2), "kdj": dict(n=3, m1=3, m2=3),
    "rsi": dict(n1=2, n2=3, n3=4), "dmi": dict(n=3, m=2), "wr": dict(n=3, n1=2), "cci": dict(n=3),
    "bias": dict(n1=2, n2=3, n3=4), "obv": dict(m=3), "trix": dict(n=3, m=2), "roc": dict(n=2, m=2),
    "mtm": dict(n=2, m=2), "psy": dict(n=3, m=2), "vr": dict(n=3, m=2),
    "cr": dict(n=3, m1=2, m2=3, m3=4, m4=5), "dma": dict(n1=2, n2=4, m=2), "emv": dict(n=3, m=2),
    "asi": dict(m1=3, m2=2),
}
PARAMS = {"alt": ALT, "small": SMALL}

# --- The series. ---


class Random:
    """A fixed linear congruential generator, so that the series stay the same."""

    def __init__(self, seed):
        self.state = seed

    def below(self, k):
        self.state = (self.state * 1103515245 + 12345) % 2 ** 31
        return (self.state >> 8) % k


def cents(value):
    return f"{value // 100}.{value % 100:02d}"


def walk(count, seed, start=1000, volume=lambda r, i: (r.below(26000) + 4000) * 100):
    """Prices in cents with moves of up to 30 cents, one close in six unchanged."""
    r, rows, close = Random(seed), [], start
    for i in range(count):
        before = close
        close = before if r.below(6) == 0 else before + r.below(61) - 29
        open_ = before + r.below(21) - 10
        high = max(open_, close) + r.below(16)
        low = min(open_, close) - r.below(16)
        rows.append((open_, high, low, close, volume(r, i)))
    return [(cents(o), cents(h), cents(l), cents(c), str(v)) for o, h, l, c, v in rows]


def flat_then_moving():
    """25 bars at one price, then five that move."""
    rows = [("10.10", "10.10", "10.10", "10.10", "5000")] * 25
    return rows + [("10.10", "10.30", "10.05", "10.25", "8000"), ("10.25", "10.25", "10.00", "10.02", "6000"),
                   ("10.02", "10.02", "10.02", "10.02", "0"), ("10.00", "10.40", "9.98", "10.36", "9000"),
                   ("10.36", "10.50", "10.30", "10.44", "7000")]


def ties():
    """Bars whose formulas compare differences that are equal, though not in
    binary: bar 1's rise of the high and fall of the low (10.30 − 10.10 and
    10.00 − 9.80), bar 3's distances of its low from the close before and of its
    high from the low before (10.50 − 10.10 and 10.20 − 9.80)."""
    return [("10.00", "10.10", "10.00", "10.05", "1000"), ("10.05", "10.30", "9.80", "10.20", "1200"),
            ("10.20", "10.60", "9.80", "10.50", "900"), ("10.15", "10.20", "10.10", "10.12", "1500"),
            ("10.12", "10.40", "10.05", "10.33", "1100"), ("10.30", "10.35", "10.10", "10.18", "1300"),
            ("10.18", "10.50", "10.15", "10.45", "800"), ("10.45", "10.60", "10.38", "10.58", "1000")]


SERIES = {
    "main": walk(150, 20270102),
    "flat": flat_then_moving(),
    # Bars 8 to 16 have no trade.
    "quiet": walk(30, 7, volume=lambda r, i: 0 if 8 <= i <= 16 else (r.below(50) + 1) * 1000),
    "short": walk(5, 11),
    "ties": ties(),
}

# (series, parameters) worked out for every indicator; "default" takes the
# defaults above. Every bar's having a value or not is kept, and the values
# of every tenth bar of the long series, every fourth of the others, every
# bar of the two shortest, and the first bar after each run without a value.
CASES = [("main", "default"), ("main", "alt"), ("flat", "default"), ("flat", "small"),
         ("quiet", "small"), ("short", "default"), ("short", "small"), ("ties", "small")]

# --- The series of the page test of the data box: 30 closes, no volume. ---

LEGACY_CLOSES = ["10.00", "10.20", "10.10", "10.40", "10.30", "10.60", "10.80", "10.50", "10.70", "11.00",
                 "10.90", "11.20", "11.10", "10.80", "10.60", "10.90", "11.30", "11.50", "11.40", "11.80",
                 "12.00", "11.70", "11.60", "11.90", "12.20", "12.10", "12.40", "12.00", "12.30", "12.50"]
LEGACY_ROWS = [14, 29]  # a mid bar and the last bar
LEGACY_BOLL_ROWS = [24, 29]  # BOLL has values from the 20th bar on


def legacy_table():
    bars = Bars([(c, F(c) + F("0.30"), F(c) - F("0.25"), c, 0) for c in LEGACY_CLOSES])
    rsi = RSI(bars, dict(n1=6, n2=12, n3=24))
    series = {"macd": MACD(bars, INDICATORS["macd"][1]), "kdj": KDJ(bars, INDICATORS["kdj"][1]),
              "rsi": {"6": rsi["rsi1"], "12": rsi["rsi2"], "24": rsi["rsi3"]},
              "boll": BOLL(bars, INDICATORS["boll"][1])}
    rows = []
    for name, lines in series.items():
        for line, values in lines.items():
            bars_kept = LEGACY_BOLL_ROWS if name == "boll" else LEGACY_ROWS
            rows.append(f'  ["{name}", "{line}", ' +
                        ", ".join(f"[{i}, {float(values[i]):.10f}]" for i in bars_kept) + "],")
    return rows


# --- The fixture. ---


def number(value):
    return f"{float(value):.12g}"


def null_runs(values):
    runs, start = [], None
    for i, v in enumerate(values + [0]):
        if v is None and start is None:
            start = i
        elif v is not None and start is not None:
            runs.append([start, i - 1])
            start = None
    return runs


def kept_bars(values, every):
    kept = {i for i in range(len(values)) if i % every == 0 or i == len(values) - 1}
    # The first value of each stretch after bars without one.
    kept |= {i for i in range(len(values)) if values[i] is not None and (i == 0 or values[i - 1] is None)}
    return sorted(i for i in kept if values[i] is not None)


def case_rows():
    rows = []
    for series, chosen in CASES:
        bars = Bars(SERIES[series])
        every = {"main": 10, "short": 1, "ties": 1}.get(series, 4)
        for id_, (_, defaults, formula) in INDICATORS.items():
            params = defaults if chosen == "default" else PARAMS[chosen][id_]
            for line, values in formula(bars, params).items():
                assert len(values) == len(bars.C)
                kept = ", ".join(f"[{i}, {number(values[i])}]" for i in kept_bars(values, every))
                runs = ", ".join(f"[{a}, {b}]" for a, b in null_runs(values))
                rows.append(f'  ["{series}", "{chosen}", "{id_}", "{line}", [{runs}], [{kept}]],')
    return rows


def js(value):
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k}: {js(v)}" for k, v in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(js(v) for v in value) + "]"
    return f'"{value}"' if isinstance(value, str) else str(value)


def series_rows(rows):
    return "[\n" + "".join(f"    [{', '.join(r)}],\n" for r in rows) + "  ]"


def main():
    lines_of = {id_: list(formula(Bars(SERIES["short"]), d).keys())
                for id_, (_, d, formula) in INDICATORS.items()}
    text = [
        "// Bar series and their indicator values, worked out apart from the page's",
        "// code, in exact arithmetic, by indicator_table.py beside this file, which",
        "// writes this file: python3 tests/page/unit/indicator_table.py",
        "",
        "// The short daily series of the page test of the data box, and its values.",
        "export const CLOSES = [" + ", ".join(f"{float(c):.1f}" for c in LEGACY_CLOSES[:10]) + ",",
        "                " + ", ".join(f"{float(c):.1f}" for c in LEGACY_CLOSES[10:20]) + ",",
        "                " + ", ".join(f"{float(c):.1f}" for c in LEGACY_CLOSES[20:]) + "];",
        "export const BARS = CLOSES.map((close) => ({ open: close, high: close + 0.3, low: close - 0.25, close }));",
        "",
        "// [indicator, line, [bar, value], [bar, value]] from indicator_table.py.",
        "export const TABLE = [",
        *legacy_table(),
        "];",
        "",
        "// Each indicator: [kind, default parameters, lines].",
        "export const INDICATORS = {",
        *(f"  {id_}: [\"{kind}\", {js(d)}, {js(lines_of[id_])}]," for id_, (kind, d, _) in INDICATORS.items()),
        "};",
        "",
        "// Parameters other than the defaults, per indicator.",
        "export const PARAMS = {",
        *(f"  {name}: {{\n" + "".join(f"    {id_}: {js(p)},\n" for id_, p in chosen.items()) + "  },"
          for name, chosen in PARAMS.items()),
        "};",
        "",
        "// Bars as [open, high, low, close, volume]: a long walk, a flat stretch,",
        "// one with bars of no trade, one shorter than most windows, and one whose",
        "// formulas compare differences that are equal, though not in binary.",
        "export const SERIES = {",
        *(f"  {name}: {series_rows(rows)}," for name, rows in SERIES.items()),
        "};",
        "",
        "// [series, parameters, indicator, line, the runs [from, to] of bars without",
        "// a value, [[bar, value], ...]]; \"default\" means no parameters given.",
        "export const CASES = [",
        *case_rows(),
        "];",
        "",
    ]
    (Path(__file__).parent / "indicator_fixture.mjs").write_text("\n".join(text))


main()
