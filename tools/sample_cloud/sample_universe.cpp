/*
 * Builds a repeatable list of made-up securities: a hand-written table first, then random ones
 * drawn board by board until each board has its count. A code and a name are drawn together and
 * checked against the ids and names already taken, which include the table's, so a clash throws
 * the pair away and draws again. One generator, seeded from a constant string, feeds the draws in
 * turn. The result therefore hangs on the order of boards, word tables and calls, and a change to
 * one of them alters what is drawn after it.
 */
#include "sample_universe.h"

#include <array>
#include <set>
#include <string>

#include "sample_random.h"

namespace corvanel {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// A piece of a name and the pinyin initials of its characters.
struct Word {
  const char* text;
  const char* initials;
};

constexpr std::array kSyllables = {
    Word{"华", "H"}, Word{"新", "X"}, Word{"科", "K"}, Word{"兴", "X"}, Word{"通", "T"},
    Word{"达", "D"}, Word{"信", "X"}, Word{"安", "A"}, Word{"泰", "T"}, Word{"康", "K"},
    Word{"宏", "H"}, Word{"远", "Y"}, Word{"海", "H"}, Word{"天", "T"}, Word{"金", "J"},
    Word{"明", "M"}, Word{"光", "G"}, Word{"恒", "H"}, Word{"瑞", "R"}, Word{"德", "D"},
    Word{"丰", "F"}, Word{"和", "H"}, Word{"力", "L"}, Word{"盛", "S"}, Word{"中", "Z"},
    Word{"东", "D"}, Word{"南", "N"}, Word{"联", "L"}, Word{"汇", "H"}, Word{"智", "Z"},
    Word{"星", "X"}, Word{"辰", "C"}, Word{"云", "Y"}, Word{"峰", "F"}, Word{"林", "L"},
    Word{"江", "J"}, Word{"川", "C"}, Word{"晨", "C"}, Word{"益", "Y"}, Word{"鑫", "X"},
    Word{"隆", "L"}, Word{"嘉", "J"}, Word{"乐", "L"}, Word{"博", "B"}, Word{"正", "Z"},
};

constexpr std::array kSuffixes = {
    Word{"科技", "KJ"}, Word{"股份", "GF"}, Word{"电子", "DZ"}, Word{"医药", "YY"},
    Word{"能源", "NY"}, Word{"材料", "CL"}, Word{"证券", "ZQ"}, Word{"汽车", "QC"},
    Word{"食品", "SP"}, Word{"传媒", "CM"}, Word{"环保", "HB"}, Word{"制造", "ZZ"},
    Word{"化工", "HG"}, Word{"物流", "WL"}, Word{"智能", "ZN"}, Word{"生物", "SW"},
    Word{"电力", "DL"}, Word{"机械", "JX"}, Word{"通信", "TX"}, Word{"软件", "RJ"},
};

constexpr std::array kRegions = {
    Word{"贵州", "GZ"}, Word{"浙江", "ZJ"}, Word{"江苏", "JS"}, Word{"广东", "GD"},
    Word{"四川", "SC"}, Word{"湖南", "HN"}, Word{"山东", "SD"}, Word{"福建", "FJ"},
    Word{"安徽", "AH"}, Word{"上海", "SH"}, Word{"深圳", "SZ"}, Word{"北京", "BJ"},
    Word{"天津", "TJ"}, Word{"重庆", "CQ"}, Word{"湖北", "HB"}, Word{"河南", "HN"},
};

constexpr std::array kThemes = {
    Word{"医药", "YY"}, Word{"芯片", "XP"},    Word{"券商", "QS"}, Word{"军工", "JG"},
    Word{"光伏", "GF"}, Word{"银行", "YH"},    Word{"黄金", "HJ"}, Word{"红利", "HL"},
    Word{"消费", "XF"}, Word{"新能源", "XNY"}, Word{"传媒", "CM"}, Word{"有色", "YS"},
    Word{"煤炭", "MT"}, Word{"基建", "JJ"},    Word{"农业", "NY"}, Word{"钢铁", "GT"},
    Word{"游戏", "YX"}, Word{"养殖", "YZ"},    Word{"电力", "DL"}, Word{"通信", "TX"},
};

constexpr Word kSample{"示例", "SL"};

// A fixed row. It has no lot size or listing date; build_sample_universe derives both from type,
// exchange and code prefix.
struct Known {
  const char* exchange;
  const char* code;
  const char* type;
  Word name;
};

// Rows must differ in id and name, because the build loop adds them without a check. The exchange
// is part of the id, so 000001 can stand here for both XSHE and XSHG.
constexpr std::array kKnown = {
    Known{"XSHG", "600519", "stock", {"示例茅台", "SLMT"}},
    Known{"XSHE", "000001", "stock", {"示例银行", "SLYH"}},
    Known{"XSHE", "300750", "stock", {"示例新能源", "SLXNY"}},
    Known{"XSHG", "688981", "stock", {"示例芯片", "SLXP"}},
    Known{"XSHG", "601318", "stock", {"示例保险", "SLBX"}},
    Known{"XSHE", "000858", "stock", {"示例酒业", "SLJY"}},
    Known{"XBSE", "830799", "stock", {"示例北交科技", "SLBJKJ"}},
    Known{"XBSE", "430047", "stock", {"示例诺新", "SLNX"}},
    Known{"XSHG", "510300", "etf", {"示例沪深300ETF", "SLHS300ETF"}},
    Known{"XSHE", "159915", "etf", {"示例创业板ETF", "SLCYBETF"}},
    Known{"XSHG", "510050", "etf", {"示例上证50ETF", "SLSZ50ETF"}},
    Known{"XSHG", "588000", "etf", {"示例科创50ETF", "SLKC50ETF"}},
    Known{"XSHG", "000001", "index", {"示例上证指数", "SLSZZS"}},
    Known{"XSHE", "399001", "index", {"示例深证成指", "SLSZCZ"}},
    Known{"XSHE", "399006", "index", {"示例创业板指", "SLCYBZ"}},
    Known{"XSHE", "399005", "index", {"示例中小100", "SLZX100"}},
    Known{"XSHG", "000300", "index", {"示例沪深300", "SLHS300"}},
    Known{"XSHG", "000016", "index", {"示例上证50", "SLSZ50"}},
    Known{"XSHG", "000905", "index", {"示例中证500", "SLZZ500"}},
    Known{"XSHG", "000852", "index", {"示例中证1000", "SLZZ1000"}},
    Known{"XSHG", "000688", "index", {"示例科创50", "SLKC50"}},
    Known{"XSHE", "161725", "fund", {"示例白酒LOF", "SLBJLOF"}},
    Known{"XSHG", "501018", "fund", {"示例原油LOF", "SLYYLOF"}},
};

// One board: where its codes lie, how many securities it gets, since when
// they list.
struct Board {
  const char* exchange;
  const char* type;
  // Used ranges come first and there must be at least one, since draw_code counts them up to the
  // first inverted pair.
  std::array<std::pair<int, int>, 3> ranges;  // inclusive code ranges; {0, -1} is unused
  // Must stay below the number of free codes and names the board can yield, as the build loop
  // retries until it is reached.
  int count;
  // Has to lie before kLastListing, or draw_listing gets a negative span.
  Date first_listing;
  int lot_size;
};

Date ymd(int y, unsigned m, unsigned d) {
  return Date{year{y} / month{m} / day{d}};
}

// The latest listing date of a generated security: late enough for short
// histories, early enough that every one has bars in any recent year.
const Date kLastListing = ymd(2024, 6, 28);

// Ranges are plain integers, so {2, 999} stands for 000002 to 000999. They may cover codes from
// kKnown, as 510000 to 519999 covers 510300; the id check in the build loop rejects those.
std::vector<Board> boards() {
  return {
      {"XSHG", "stock", {{{600000, 603999}, {605000, 605599}, {0, -1}}}, 85, ymd(1995, 1, 3), 100},
      {"XSHG", "stock", {{{688001, 688799}, {0, -1}, {0, -1}}}, 30, ymd(2019, 7, 22), 200},
      {"XSHE", "stock", {{{2, 999}, {1200, 1399}, {2001, 2999}}}, 85, ymd(1995, 1, 3), 100},
      {"XSHE", "stock", {{{300001, 301599}, {0, -1}, {0, -1}}}, 40, ymd(2009, 10, 30), 100},
      {"XBSE",
       "stock",
       {{{830000, 839999}, {870000, 873999}, {430000, 430999}}},
       18,
       ymd(2021, 11, 15),
       100},
      {"XSHG",
       "etf",
       {{{510000, 519999}, {560000, 563999}, {588001, 588999}}},
       12,
       ymd(2012, 5, 28),
       100},
      {"XSHE", "etf", {{{159001, 159999}, {0, -1}, {0, -1}}}, 10, ymd(2012, 5, 28), 100},
      {"XSHE", "fund", {{{160100, 169999}, {0, -1}, {0, -1}}}, 4, ymd(2010, 1, 4), 100},
      {"XSHG", "fund", {{{501000, 501999}, {0, -1}, {0, -1}}}, 2, ymd(2016, 1, 4), 100},
  };
}

// Pads with zeros on the left: 2 becomes "000002". The code must have at most six digits, because
// 6 - text.size() is unsigned and would wrap to a huge count for a longer one.
std::string six_digits(int code) {
  std::string text = std::to_string(code);
  return std::string(6 - text.size(), '0') + text;
}

std::string draw_code(const Board& board, SampleRandom& random) {
  size_t used = 0;
  while (used < board.ranges.size() && board.ranges[used].second >= board.ranges[used].first) {
    ++used;
  }
  // The range is picked before the code and without regard to its width. On the first board 600000
  // to 603999 holds 4000 codes and 605000 to 605599 holds 600, yet both get the same share of the
  // draws.
  auto [low, high] = board.ranges[random.below(used)];
  return six_digits(low + static_cast<int>(random.below(high - low + 1)));
}

// Appends to both strings and clears neither, so the caller must empty them first.
void join(std::initializer_list<Word> parts, std::string& text, std::string& initials) {
  for (const Word& part : parts) {
    text += part.text;
    initials += part.initials;
  }
}

template <typename List>
const Word& pick(const List& list, SampleRandom& random) {
  return list[random.below(list.size())];
}

// "示例华新科技", "浙江示例电子", "示例医药ETF", "示例华红利LOF".
void draw_name(const std::string& type, SampleRandom& random, std::string& text,
               std::string& initials) {
  // The build loop passes the same two strings on each try, so the last name has to go.
  text.clear();
  initials.clear();
  if (type == "etf" || type == "fund") {
    Word tail = type == "etf" ? Word{"ETF", "ETF"} : Word{"LOF", "LOF"};
    if (random.uniform() < 0.5) {
      join({kSample, pick(kThemes, random), tail}, text, initials);
    } else {
      join({kSample, pick(kSyllables, random), pick(kThemes, random), tail}, text, initials);
    }
  } else if (random.uniform() < 0.6) {
    // Elements of a braced list are evaluated left to right, so the draws happen in the written
    // order whatever the compiler. Plain function arguments would give no such promise, and the
    // list could then differ between builds.
    join({kSample, pick(kSyllables, random), pick(kSyllables, random), pick(kSuffixes, random)},
         text, initials);
  } else {
    join({pick(kRegions, random), kSample, pick(kSuffixes, random)}, text, initials);
  }
}

Date draw_listing(const Board& board, SampleRandom& random) {
  // Whole days from the board's first listing to kLastListing. For 2019-07-22 that is 1803 days,
  // so the early 70 percent ends 1262 days in, on 2023-01-04.
  int span = (kLastListing - board.first_listing).count();
  // Older boards list most of their securities early; a few list recently.
  double position = random.uniform() < 0.85 ? random.uniform(0.0, 0.7) : random.uniform(0.7, 1.0);
  return board.first_listing + std::chrono::days{static_cast<int>(span * position)};
}

SampleSecurity make_security(const std::string& exchange, const std::string& code,
                             const std::string& type, std::string name, std::string pinyin,
                             int lot_size, Date listed) {
  return {exchange + ":" + code, code,     exchange, type, std::move(name),
          std::move(pinyin),     lot_size, listed};
}

}  // namespace

std::vector<SampleSecurity> build_sample_universe() {
  std::vector<SampleSecurity> securities;
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const Known& known : kKnown) {
    std::string type = known.type;
    int lot_size = type == "index" ? 1 : (std::string(known.code).starts_with("688") ? 200 : 100);
    securities.push_back(make_security(known.exchange, known.code, type, known.name.text,
                                       known.name.initials, lot_size, ymd(2005, 1, 4)));
    SampleSecurity& added = securities.back();
    if (added.exchange == "XBSE") added.listed = ymd(2021, 11, 15);
    if (added.code.starts_with("688") || added.code.starts_with("588")) {
      added.listed = ymd(2019, 7, 22);
    }
    // Only a leading 300 counts: 300750 gets this date, while 000300 and 510300 keep 2005-01-04.
    if (added.code.starts_with("300")) added.listed = ymd(2009, 10, 30);
    ids.insert(added.security_id);
    names.insert(added.name);
  }
  SampleRandom random(stable_hash("sample-universe"));
  std::string name;
  std::string pinyin;
  for (const Board& board : boards()) {
    for (int made = 0; made < board.count;) {
      std::string code = draw_code(board, random);
      draw_name(board.type, random, name, pinyin);
      std::string id = std::string(board.exchange) + ":" + code;
      // Both are tested before either is stored, so a rejected pair leaves no code or name marked
      // as taken.
      if (ids.contains(id) || names.contains(name)) continue;
      ids.insert(id);
      names.insert(name);
      // The listing date is drawn only for an accepted pair, so a rejected one uses up random
      // numbers for code and name alone.
      securities.push_back(make_security(board.exchange, code, board.type, name, pinyin,
                                         board.lot_size, draw_listing(board, random)));
      ++made;
    }
  }
  return securities;
}

}  // namespace corvanel
