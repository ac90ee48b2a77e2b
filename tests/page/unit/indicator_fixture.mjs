// A short daily series and its indicator values, worked out apart from the
// page's code, in exact arithmetic, by indicator_table.py beside this file.
// Shared by the unit test of the indicator module and the page test of the
// data box.

export const CLOSES = [10.0, 10.2, 10.1, 10.4, 10.3, 10.6, 10.8, 10.5, 10.7, 11.0,
                10.9, 11.2, 11.1, 10.8, 10.6, 10.9, 11.3, 11.5, 11.4, 11.8,
                12.0, 11.7, 11.6, 11.9, 12.2, 12.1, 12.4, 12.0, 12.3, 12.5];
export const BARS = CLOSES.map((close) => ({ open: close, high: close + 0.3, low: close - 0.25, close }));

// [indicator, line, [bar, value], [bar, value]] from indicator_table.py.
export const TABLE = [
  ["macd", "dif", [14, 0.2284374862], [29, 0.4768804294]],
  ["macd", "dea", [14, 0.2021070152], [29, 0.4304906146]],
  ["macd", "bar", [14, 0.0526609420], [29, 0.0927796296]],
  ["kdj", "k", [14, 51.7042727678], [29, 71.6585271411]],
  ["kdj", "d", [14, 62.8030092327], [29, 70.7238416308]],
  ["kdj", "j", [14, 29.5067998381], [29, 73.5278981619]],
  ["rsi", "6", [14, 47.6710477391], [29, 69.0055002961]],
  ["rsi", "12", [14, 65.7551081048], [29, 70.1362845226]],
  ["rsi", "24", [14, 79.6355919434], [29, 75.9885802581]],
  ["boll", "mid", [24, 11.2250000000], [29, 11.6100000000]],
  ["boll", "upper", [24, 12.2287429950], [29, 12.7215754585]],
  ["boll", "lower", [24, 10.2212570050], [29, 10.4984245415]],
];
