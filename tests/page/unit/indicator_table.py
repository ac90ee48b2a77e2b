#!/usr/bin/env python3
"""Works out the expected indicator values of indicator_fixture.mjs.

Written apart from the page's code, from the terminals' definitions, in exact
rational arithmetic (BOLL's square root to 30 digits), so that the table
checks the page's floating-point module rather than restating it.

    python3 tests/page/unit/indicator_table.py
"""
from decimal import Decimal, getcontext
from fractions import Fraction as F

getcontext().prec = 30

CLOSES = ["10.00", "10.20", "10.10", "10.40", "10.30", "10.60", "10.80", "10.50", "10.70", "11.00",
          "10.90", "11.20", "11.10", "10.80", "10.60", "10.90", "11.30", "11.50", "11.40", "11.80",
          "12.00", "11.70", "11.60", "11.90", "12.20", "12.10", "12.40", "12.00", "12.30", "12.50"]
C = [F(c) for c in CLOSES]
H = [c + F("0.30") for c in C]
L = [c - F("0.25") for c in C]
ROWS = [14, 29]  # a mid bar and the last bar
BOLL_ROWS = [24, 29]  # BOLL has values from the 20th bar on


def ema(xs, n):
    out = [xs[0]]
    for x in xs[1:]:
        out.append((2 * x + (n - 1) * out[-1]) / (n + 1))
    return out


def sma(xs, n, m):
    out = [xs[0]]
    for x in xs[1:]:
        out.append((m * x + (n - m) * out[-1]) / n)
    return out


def macd():
    dif = [a - b for a, b in zip(ema(C, 12), ema(C, 26))]
    dea = ema(dif, 9)
    return {"dif": dif, "dea": dea, "bar": [2 * (a - b) for a, b in zip(dif, dea)]}


def kdj():
    k_prev, d_prev = F(50), F(50)
    ks, ds, js = [], [], []
    for i in range(len(C)):
        lo, hi = min(L[max(0, i - 8):i + 1]), max(H[max(0, i - 8):i + 1])
        rsv = (C[i] - lo) / (hi - lo) * 100
        k_prev = (rsv + 2 * k_prev) / 3
        d_prev = (k_prev + 2 * d_prev) / 3
        ks.append(k_prev)
        ds.append(d_prev)
        js.append(3 * k_prev - 2 * d_prev)
    return {"k": ks, "d": ds, "j": js}


def rsi(n):
    moves = [C[i] - C[i - 1] for i in range(1, len(C))]
    up = sma([max(m, 0) for m in moves], n, 1)
    whole = sma([abs(m) for m in moves], n, 1)
    return [None] + [u / w * 100 for u, w in zip(up, whole)]


def boll():
    mid, upper, lower = [], [], []
    for i in range(len(C)):
        if i < 19:
            mid.append(None), upper.append(None), lower.append(None)
            continue
        window = C[i - 19:i + 1]
        mean = sum(window) / 20
        var = sum((x - mean) ** 2 for x in window) / 20
        sd = (Decimal(var.numerator) / Decimal(var.denominator)).sqrt()
        m = Decimal(mean.numerator) / Decimal(mean.denominator)
        mid.append(m), upper.append(m + 2 * sd), lower.append(m - 2 * sd)
    return {"mid": mid, "upper": upper, "lower": lower}


def text(value):
    return "null" if value is None else f"{float(value):.10f}"


def main():
    series = {"macd": macd(), "kdj": kdj(), "rsi": {str(n): rsi(n) for n in (6, 12, 24)}, "boll": boll()}
    for name, lines in series.items():
        for line, values in lines.items():
            rows = BOLL_ROWS if name == "boll" else ROWS
            print(f'  ["{name}", "{line}", ' + ", ".join(f"[{i}, {text(values[i])}]" for i in rows) + "],")


main()
