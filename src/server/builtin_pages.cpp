/*
 * Answers the dashboard route by joining fixed HTML fragments around one short piece of variable
 * text. serve_dashboard reads the tab and picks one of two builders: the stock query page, whose
 * gap is the input's initial value, or the notice for an unreleased feature, whose gap is a label.
 * The request's code enters a page only after is_six_digits accepts it, and the tab is compared
 * but not printed. No state is kept between requests. The stock page carries no market data when
 * sent; its script fetches that from the browser.
 */
#include "server/builtin_pages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/kline_server.h"

namespace corvanel {
namespace {

// The digit zero of every run of ten decimal digits (category Nd) in Unicode
// 15. The server accepts a code of any script's digits as the input's initial
// value; the page itself then insists on ASCII digits.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0,
};

// Finds the last zero not above c and checks that c is one of the ten digits starting there.
// U+0037 lands on 0x30 at distance 7 and passes; U+00B2 also lands on 0x30, but at distance 0x82,
// and fails. The binary search needs kDigitZeros in ascending order.
bool is_decimal_digit(char32_t c) {
  auto after = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  // The begin test must come first: a character below U+0030 has no entry before it, and after - 1
  // would point outside the table. The subtraction cannot wrap, since the entry found is at most
  // c.
  return after != kDigitZeros.begin() && c - *(after - 1) < 10;
}

bool is_six_digits(std::string_view code) {
  // Counting code points instead of bytes lets six fullwidth digits pass, although they take 18
  // bytes in UTF-8. The size test also turns away an empty code, for which all_of alone would be
  // true.
  std::u32string points = code_points(code);
  return points.size() == 6 && std::all_of(points.begin(), points.end(), is_decimal_digit);
}

// The label comes from this table alone, so no request text reaches the page.
std::string_view feature_label(std::string_view tab) {
  // The comparison is exact, so "HEALTH" gets the general label, as do an empty and an unknown
  // tab.
  if (tab == "health") return "企业体检";
  if (tab == "sentinel") return "资金哨兵";
  return "扩展功能";
}

// Stops inside the open title element: the label has to follow directly, and kUnpublishedStyle
// then closes the element.
constexpr std::string_view kUnpublishedHead = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";

// Closes the title and ends inside the open h1, where the label goes a second time.
constexpr std::string_view kUnpublishedStyle = R"html(</title>
<style>
  * { box-sizing: border-box; }
  html, body { height: 100%; }
  body {
    margin: 0;
    min-height: 100vh;
    padding: 24px;
    display: flex;
    align-items: center;
    justify-content: center;
    background: #07111f;
    color: #dce9fb;
    font-family: "Microsoft YaHei UI", "Segoe UI", sans-serif;
  }
  .card {
    width: 100%;
    max-width: 560px;
    padding: 34px;
    background: #0b182a;
    border: 1px solid #243b59;
    border-radius: 12px;
    box-shadow: 0 18px 48px rgba(0, 0, 0, 0.35);
  }
  h1 { margin: 0 0 14px; font-size: 24px; }
  .status { margin: 0 0 10px; color: #ffbf52; font-weight: bold; }
  p { margin: 0 0 10px; color: #9fb3cc; line-height: 1.8; }
  .back {
    display: inline-block;
    margin-top: 14px;
    padding: 8px 18px;
    color: #78b7ff;
    border: 1px solid #3584d8;
    border-radius: 8px;
    text-decoration: none;
  }
  .back:hover { background: rgba(53, 132, 216, 0.12); }
</style>
</head>
<body>
<main class="card">
<h1>)html";

constexpr std::string_view kUnpublishedBody = R"html(</h1>
<p class="status">云端功能尚未发布</p>
<p>客户端连接正常，但该功能还没有可供商业客户端调用的云端数据契约。</p>
<p>为避免把研发数据源和密钥打进安装包，本版本不会在本机偷偷运行研发服务。</p>
<a class="back" href="/kline">返回Skyloom</a>
</main>
</body>
</html>
)html";

// The label is inserted without escaping, which holds as long as feature_label returns fixed
// strings free of markup. A label from any other source would have to pass through escape_html
// first.
std::string unpublished_feature_page(std::string_view tab) {
  std::string label(feature_label(tab));
  std::string page(kUnpublishedHead);
  page += label;
  page += kUnpublishedStyle;
  page += label;
  page += kUnpublishedBody;
  return page;
}

// Ends right after the opening quote of the input's value attribute, so whatever is appended next
// becomes the initial code until kStockBody supplies the closing quote.
constexpr std::string_view kStockHead = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>个股查询</title>
<style>
  * { box-sizing: border-box; }
  [hidden] { display: none !important; }
  body {
    margin: 0;
    padding: 26px;
    background: #07111f;
    color: #dce9fb;
    font-family: "Microsoft YaHei UI", "Segoe UI", sans-serif;
  }
  main { max-width: 980px; margin: 0 auto; }
  h1 { margin: 0 0 18px; font-size: 24px; }
  .query { display: flex; gap: 10px; margin-bottom: 16px; }
  .query input {
    flex: 0 1 240px;
    padding: 9px 12px;
    font: inherit;
    color: #dce9fb;
    background: #0b182a;
    border: 1px solid #243b59;
    border-radius: 8px;
    outline: none;
  }
  .query input:focus { border-color: #3584d8; }
  .query button {
    padding: 9px 22px;
    font: inherit;
    color: #ffffff;
    background: #2f7de1;
    border: none;
    border-radius: 8px;
    cursor: pointer;
  }
  .query button:disabled { opacity: 0.55; cursor: wait; }
  .error {
    margin-bottom: 16px;
    padding: 12px 14px;
    color: #ffb3c1;
    background: #3a1019;
    border: 1px solid #6b2231;
    border-radius: 8px;
  }
  .card {
    padding: 24px;
    background: #0b182a;
    border: 1px solid #243b59;
    border-radius: 12px;
    box-shadow: 0 18px 48px rgba(0, 0, 0, 0.35);
  }
  h2 { margin: 0 0 10px; font-size: 18px; }
  .summary { margin: 0 0 16px; color: #9fb3cc; line-height: 1.8; }
  .summary strong { color: #dce9fb; }
  table { width: 100%; border-collapse: collapse; margin-bottom: 16px; }
  th, td { padding: 10px 12px; text-align: left; border-bottom: 1px solid #243b59; }
  th { color: #9fb3cc; font-weight: normal; }
  td.price { font-weight: bold; white-space: nowrap; }
  .upper-2 td.price { color: #ff697f; }
  .upper-1 td.price, .lower-1 td.price { color: #ffc366; }
  .pivot td.price { color: #dce9fb; }
  .lower-2 td.price { color: #5bddae; }
  .note { margin: 0 0 4px; color: #9fb3cc; line-height: 1.8; }
  .data-line { margin: 0 0 16px; color: #6f8299; font-size: 12px; }
  .warning {
    padding: 12px 14px;
    color: #ffc366;
    background: #1d1708;
    border: 1px solid #4d3a12;
    border-radius: 8px;
    line-height: 1.8;
  }
</style>
</head>
<body>
<main>
<h1>个股查询</h1>
<div class="query">
<input id="code" type="text" maxlength="6" inputmode="numeric" autocomplete="off" placeholder="输入 6 位股票代码" value=")html";

// Starts with the quote that closes the value attribute. The script queries at once when the input
// arrives filled; a code in fullwidth digits fills it but then fails the script's ASCII test and
// shows the error text. The multipliers in the table are fixed text while the prices come from the
// reply's levels, so a change to the calculation has to be made in both places. An id missing from
// the markup makes put throw, which query catches and shows as an error.
constexpr std::string_view kStockBody = R"html(">
<button id="query" type="button">查询</button>
</div>
<div id="error" class="error" role="alert" hidden></div>
<section id="result" class="card" hidden>
<h2>ATR_14 次日波动区间</h2>
<p class="summary">中枢 <strong id="summary-pivot"></strong> =（开 <span id="summary-open"></span> + 收 <span id="summary-close"></span>）/2 · ATR_14 <strong id="summary-atr"></strong>（收盘价的 <span id="summary-atr-pct"></span>）· 市场状态 <span id="summary-risk"></span> · 价格限制参考 <span id="summary-band"></span></p>
<table>
<thead><tr><th>参考价</th><th>区间层级</th><th>计算方式</th></tr></thead>
<tbody>
<tr class="upper-2"><td class="price">🔴 <span id="upper-2"></span></td><td>上沿二级</td><td>中枢 + 1.0×ATR</td></tr>
<tr class="upper-1"><td class="price">🟠 <span id="upper-1"></span></td><td>上沿一级</td><td>中枢 + 0.5×ATR</td></tr>
<tr class="pivot"><td class="price">⚪ <span id="pivot"></span></td><td>中枢</td><td>（开盘价 + 收盘价）÷ 2</td></tr>
<tr class="lower-1"><td class="price">🟡 <span id="lower-1"></span></td><td>下沿一级</td><td>中枢 - 0.5×ATR</td></tr>
<tr class="lower-2"><td class="price">🟢 <span id="lower-2"></span></td><td>下沿二级</td><td>中枢 - 0.7×ATR</td></tr>
</tbody>
</table>
<p class="note">用于观察价格相对近期真实波幅的位置，不判断后续方向。</p>
<p id="data-line" class="data-line"></p>
<div class="warning">仅展示历史行情计算结果，不提供证券价值判断、交易指令或收益承诺。跳空、重大信息、停复牌和交易规则变化都可能使区间失效。</div>
</section>
</main>
<script>
"use strict";
(() => {
  const input = document.getElementById("code");
  const button = document.getElementById("query");
  const errorBox = document.getElementById("error");
  const result = document.getElementById("result");
  const put = (id, text) => { document.getElementById(id).textContent = text; };
  const price = (value) => "¥" + Number(value).toFixed(2);

  // Reply texts go in as text only: they come from the network.
  function showError(text) {
    errorBox.textContent = text;
    errorBox.hidden = false;
    result.hidden = true;
  }

  function showChannel(channel, cached) {
    const levels = channel.levels || {};
    put("summary-pivot", price(channel.pivot));
    put("summary-open", price(channel.open));
    put("summary-close", price(channel.close));
    put("summary-atr", price(channel.atr14));
    put("summary-atr-pct", Number(channel.atr_pct).toFixed(1) + "%");
    put("summary-risk", String(channel.market_risk ?? ""));
    put("summary-band", price(channel.limit_down) + "~" + price(channel.limit_up));
    put("upper-2", price(levels.upper_2));
    put("upper-1", price(levels.upper_1));
    put("pivot", price(channel.pivot));
    put("lower-1", price(levels.lower_1));
    put("lower-2", price(levels.lower_2));
    put("data-line", "数据日：" + (channel.source_date ? String(channel.source_date) : "—") +
        (cached ? " · 本地成功缓存" : " · 云端日 K"));
    result.hidden = false;
  }

  async function query() {
    const code = input.value.trim();
    if (!/^[0-9]{6}$/.test(code)) {
      showError("请输入有效的 6 位股票代码");
      return;
    }
    button.disabled = true;
    button.textContent = "计算中…";
    errorBox.hidden = true;
    try {
      const reply = await fetch("/api/client/atr-channel?type=stock&code=" + encodeURIComponent(code),
                                { credentials: "same-origin", cache: "no-store" });
      const data = await reply.json();
      if (!reply.ok || !data || data.ok !== true) {
        showError(data && data.error ? String(data.error) : "ATR 通道计算失败");
      } else {
        showChannel(data.channel || {}, data.cached === true);
      }
    } catch (error) {
      showError((error && error.message) || "查询失败");
    } finally {
      button.disabled = false;
      button.textContent = "查询";
    }
  }

  button.addEventListener("click", query);
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      query();
    }
  });
  if (input.value !== "") {
    query();
  }
})();
</script>
</body>
</html>
)html";

// A code that fails the check is dropped without an error: the input is then empty, and the script
// waits for the user.
std::string stock_query_page(std::string_view code) {
  std::string page(kStockHead);
  // An accepted code holds only digits, which need no escaping; the call keeps the attribute
  // intact should the check ever admit more.
  if (is_six_digits(code)) page += escape_html(code);
  page += kStockBody;
  return page;
}

}  // namespace

void serve_dashboard(Handler& handler) {
  // query_value trims the value and takes the first of several, so tab=+stock%20 means the stock
  // page while tab=sentinel&tab=stock does not.
  std::string tab = handler.query_value("tab");
  if (tab == "stock") {
    // The temporary string from query_value lives until the whole statement ends, so the
    // string_view parameter stays valid while the page is built.
    handler.send_html(stock_query_page(handler.query_value("code")));
  } else {
    handler.send_html(unpublished_feature_page(tab));
  }
}

}  // namespace corvanel
