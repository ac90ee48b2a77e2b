// The pages that the server generates itself for the chart's extension frame,
// so that the frame always shows a definite result: the stock query page
// (next-day ATR channel of one code) and the page for a feature whose cloud
// side is not released yet.
//
// Both are whole HTML documents with inline style and script; they load no
// other file. The stock query page's only request is its JSON call to
// GET /api/client/atr-channel, and it puts every reply text into the page as
// text, never as markup.
#pragma once

namespace corvanel {

class Handler;

// GET /dashboard?tab=&code=: tab "stock" (exactly) gives the stock query page
// with `code` as its initial value when that is six decimal digits; any other
// tab, or none, gives the unpublished-feature page labelled after the tab.
// Always 200, HTML, "no-store". Other parameters are ignored.
void serve_dashboard(Handler& handler);

}  // namespace corvanel
