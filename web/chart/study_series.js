// Indicator lines as one series of the chart library, painted by the page.
// The library merges every series it holds into its time scale and
// recalculates every pane after each setData, so a chart of twenty-odd
// indicator lines costs far less as one series per pane than as one per
// line. The lines are drawn as the library draws its own line, point and
// histogram series.
//
// A study's rows: { time, values, colour }, one value per line (null where
// the line has none at that bar) and, for a histogram line, its column's
// colour. A bar where no line has a value has no row.

// A line: { kind: "line" | "dots" | "histogram", colour, dashed }.
const DOT_RADIUS = 1.5;

// The library's x of each bar is at its centre; a column takes the bar's
// spacing less a gap of a device pixel, as the library's histogram does.
function columnEdges(x, spacing, ratio) {
  const gap = Math.ceil(spacing * ratio) <= 1 ? 0 : Math.max(1, Math.floor(ratio));
  const width = Math.max(1, Math.round(spacing * ratio) - gap);
  const centre = Math.round(x * ratio);
  const left = centre - Math.floor((width - 1) / 2);
  return { left, width };
}

class StudyPainter {
  constructor(lines) {
    this.lines = lines;
    this.data = null;
  }

  draw(target, priceToY) {
    const { data } = this;
    if (!data || !data.visibleRange || data.bars.length === 0) return;
    target.useBitmapCoordinateSpace(({ context, horizontalPixelRatio: h, verticalPixelRatio: v }) => {
      // One bar past each edge, so that the lines run to the pane's edges.
      const from = Math.max(0, data.visibleRange.from - 1);
      const to = Math.min(data.bars.length, data.visibleRange.to + 1);
      this.lines.forEach((line, k) => {
        if (line.kind === "histogram") this.drawColumns(context, priceToY, k, from, to, h, v);
        else if (line.kind === "dots") this.drawDots(context, priceToY, line, k, from, to, h, v);
        else this.drawLine(context, priceToY, line, k, from, to, h, v);
      });
    });
  }

  drawLine(context, priceToY, line, k, from, to, h, v) {
    const { bars } = this.data;
    const width = Math.max(1, Math.floor(h));
    context.lineWidth = width;
    context.strokeStyle = line.colour;
    context.lineJoin = "round";
    context.lineCap = "butt";
    context.setLineDash(line.dashed ? [2 * width, 2 * width] : []);
    context.beginPath();
    let drawing = false;
    for (let i = from; i < to; ++i) {
      const value = bars[i].originalData.values[k];
      const y = value === null ? null : priceToY(value);
      if (y === null) {
        drawing = false;
        continue;
      }
      const x = bars[i].x * h;
      if (drawing) context.lineTo(x, y * v);
      else context.moveTo(x, y * v);
      drawing = true;
    }
    context.stroke();
    context.setLineDash([]);
  }

  drawDots(context, priceToY, line, k, from, to, h, v) {
    const { bars } = this.data;
    const radius = DOT_RADIUS * h;
    context.fillStyle = line.colour;
    context.beginPath();
    for (let i = from; i < to; ++i) {
      const value = bars[i].originalData.values[k];
      const y = value === null ? null : priceToY(value);
      if (y === null) continue;
      const x = bars[i].x * h;
      context.moveTo(x + radius, y * v);
      context.arc(x, y * v, radius, 0, 2 * Math.PI);
    }
    context.fill();
  }

  drawColumns(context, priceToY, k, from, to, h, v) {
    const { bars, barSpacing } = this.data;
    const zero = priceToY(0);
    if (zero === null) return;
    const base = Math.round(zero * v);
    for (let i = from; i < to; ++i) {
      const row = bars[i].originalData;
      const value = row.values[k];
      const y = value === null ? null : priceToY(value);
      if (y === null) continue;
      const top = Math.round(y * v);
      const { left, width } = columnEdges(bars[i].x, barSpacing, h);
      context.fillStyle = row.colour;
      context.fillRect(left, Math.min(top, base), width, Math.max(1, Math.abs(base - top)));
    }
  }
}

// A row's lowest and highest values, [low, high], for the price scale: a
// histogram's column (the line at `histogram`, -1 for none) reaches down, or
// up, to zero.
export function priceRange(values, histogram) {
  let low = Infinity;
  let high = -Infinity;
  for (let k = 0; k < values.length; ++k) {
    const value = values[k];
    if (value === null) continue;
    if (value < low) low = value;
    if (value > high) high = value;
  }
  if (histogram >= 0 && values[histogram] !== null) {
    low = Math.min(low, 0);
    high = Math.max(high, 0);
  }
  return [low, high];
}

// The pane view that the library asks for a study's prices and painter.
class StudyView {
  constructor(lines, defaults) {
    this.painter = new StudyPainter(lines);
    this.histogram = lines.findIndex((line) => line.kind === "histogram");
    this.defaults = defaults;
  }

  renderer() {
    return this.painter;
  }

  update(data) {
    this.painter.data = data;
  }

  priceValueBuilder(row) {
    return priceRange(row.values, this.histogram);
  }

  isWhitespace(row) {
    return row.values === undefined;
  }

  defaultOptions() {
    return this.defaults;
  }
}

// A series for `lines` in pane `paneIndex`, with the library's series options `options`.
export function addStudySeries(view, lines, options, paneIndex) {
  const { charts, chart } = view;
  return chart.addCustomSeries(new StudyView(lines, { ...charts.customSeriesDefaultOptions }), options, paneIndex);
}

// The study's row at bar `i`, or null where none of its lines has a value.
// `values` are the lines' values, in the lines' order; `colour(i, value)`
// colours the histogram's column.
export function studyRow(time, values, i, histogram, colour) {
  let any = false;
  const row = new Array(values.length);
  for (let k = 0; k < values.length; ++k) {
    const value = values[k][i];
    row[k] = value === undefined ? null : value;
    any = any || row[k] !== null;
  }
  if (!any) return null;
  const point = { time, values: row };
  if (histogram >= 0 && row[histogram] !== null) point.colour = colour(i, row[histogram]);
  return point;
}
