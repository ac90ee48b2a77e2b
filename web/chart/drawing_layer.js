// The drawings on the price pane: a primitive of the candle series, which the
// chart library paints with its own frames, so that the drawings follow every
// scroll and zoom and come along in the chart's picture. It paints what
// `source()` gives ({ drawings, selected, draft }) and keeps the shapes it
// painted last, in the pane's pixels, for hit-testing.

import { shapesOf } from "./drawing_tools.js";
import { barIndexOfTime, state } from "./state.js";

const FONT = '12px "Noto Sans CJK SC", "Microsoft YaHei", sans-serif';

function withAlpha(hex, alpha) {
  const value = parseInt(hex.slice(1), 16);
  return `rgba(${value >> 16}, ${(value >> 8) & 255}, ${value & 255}, ${alpha})`;
}

export class DrawingLayer {
  constructor(source) {
    this.source = source;
    this.drawn = [];  // [{ id, shapes, handles }] as last painted
    this.chart = null;
    this.series = null;
    this.requestUpdate = () => {};
    const renderer = { draw: (target) => target.useMediaCoordinateSpace((scope) => this.paint(scope)) };
    this.views = [{ renderer: () => renderer }];
  }

  attached({ chart, series, requestUpdate }) {
    this.chart = chart;
    this.series = series;
    this.requestUpdate = requestUpdate;
  }

  detached() {
    this.chart = null;
    this.series = null;
  }

  paneViews() {
    return this.views;
  }

  // Where drawings go on the pane now; null while there is nothing to place them on.
  placement(width, height) {
    if (!this.chart || state.mode !== "kline" || state.times.length === 0) return null;
    const scale = this.chart.timeScale();
    const indexOf = barIndexOfTime;
    return {
      width,
      height,
      x: (time) => {
        const index = indexOf(time);
        return index < 0 ? null : scale.logicalToCoordinate(index);
      },
      y: (price) => this.series.priceToCoordinate(price),
      bars: (from, to) => Math.abs(indexOf(to) - indexOf(from)),
    };
  }

  paint({ context, mediaSize }) {
    const place = this.placement(mediaSize.width, mediaSize.height);
    this.drawn = [];
    if (!place) return;
    const { drawings, selected, draft } = this.source();
    context.save();
    context.font = FONT;
    context.lineCap = "round";
    for (const drawing of drawings) {
      const shaped = shapesOf(drawing, place);
      if (!shaped) continue;
      this.drawn.push({ id: drawing.id, ...shaped });
      paintShapes(context, shaped, drawing.colour, drawing.id === selected);
    }
    if (draft) {
      const shaped = shapesOf(draft, place);
      if (shaped) paintShapes(context, shaped, draft.colour, true);
    }
    context.restore();
  }

  // Paints again with what `source()` gives now.
  refresh() {
    this.requestUpdate();
  }
}

function paintShapes(context, { shapes, handles }, colour, selected) {
  context.strokeStyle = colour;
  context.fillStyle = colour;
  context.lineWidth = selected ? 2 : 1.5;
  for (const shape of shapes) {
    if (shape.type === "line") {
      context.beginPath();
      context.moveTo(shape.x1, shape.y1);
      context.lineTo(shape.x2, shape.y2);
      context.stroke();
    } else if (shape.type === "box") {
      context.fillStyle = withAlpha(colour, 0.12);
      context.fillRect(shape.x, shape.y, shape.w, shape.h);
      context.strokeRect(shape.x, shape.y, shape.w, shape.h);
      context.fillStyle = colour;
    } else if (shape.type === "fill") {
      context.fillStyle = withAlpha(colour, 0.1);
      context.beginPath();
      shape.points.forEach(([x, y], i) => (i ? context.lineTo(x, y) : context.moveTo(x, y)));
      context.closePath();
      context.fill();
      context.fillStyle = colour;
    } else if (shape.type === "text") {
      context.font = shape.size ? `${shape.size}px ${FONT.split("px ")[1]}` : FONT;
      context.textAlign = shape.align;
      context.fillText(shape.text, shape.x, shape.y);
      context.font = FONT;
    }
  }
  if (selected) {
    context.fillStyle = "#0c1424";
    context.lineWidth = 1.5;
    for (const [x, y] of handles) {
      context.fillRect(x - 4, y - 4, 8, 8);
      context.strokeRect(x - 4, y - 4, 8, 8);
    }
  }
}
