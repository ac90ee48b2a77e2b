// corvanel-trend-reference: builds the trend reference file from daily bar
// series, read from the cloud market-data API or from a folder of bar files.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bar_files.h"
#include "cloud_series.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "progress.h"
#include "trend_reference_builder.h"

namespace {

using namespace corvanel;
namespace fs = std::filesystem;

// The defaults quoted here are plain text; the values in force are in Options, so change them
// together.
constexpr const char* kUsage =
    "用法: corvanel-trend-reference (--cloud URL [--token T] [--security ID]... | --bars-dir DIR)\n"
    "                               --output PATH [选项]\n"
    "从日K序列生成趋势参考库文件：证券列表、60日年化波动率与短期、中期已完成趋势。\n"
    "\n"
    "数据来源（二选一）:\n"
    "  --cloud URL         云端行情接口（v1）。经证券搜索按代码前缀列出全部证券，\n"
    "                      再以 before/has_more 分页取每只证券的全部日K\n"
    "  --token T           云端访问令牌（Authorization: Bearer T）\n"
    "  --token-file PATH   从文件读取令牌（不出现在进程列表中）\n"
    "  --security ID       只取这些证券（如 XSHG:600519，可多次给出），不列全部证券\n"
    "  --bars-dir DIR      K线文件夹，每只证券一个文件：\n"
    "                        XSHG_600519.json  K线对象数组，或\n"
    "                                          {\"security\": {...}, \"bars\": [...]}\n"
    "                        XSHE_000001.csv   表头行含 date,open,high,low,close\n"
    "                                          （volume、amount 等其余列忽略），不支持引号\n"
    "                      文件名中的分隔符也可为 - 或 :；交易所为 XSHG、XSHE 或 XBSE。\n"
    "                      JSON 的 security 可给出 security_id、name、industry_code、\n"
    "                      industry_name、special_type、security_type；可选的\n"
    "                      securities.json（证券条目数组）按 security_id 补充这些信息\n"
    "\n"
    "选项:\n"
    "  --output PATH       输出文件（经同目录临时文件原子替换）\n"
    "  --data-date D       数据日期 YYYY-MM-DD；其后的K线不用。默认取各证券最后K线日期的最大值\n"
    "  --dataset-version V 数据集版本。默认取云端数据状态的 dataset_version（未给 --data-date "
    "时），\n"
    "                      否则为 bars-{数据日期}\n"
    "  --jobs N            同时处理的证券数（默认为处理器数，4 到 16）\n"
    "  --page-size N       每次请求的K线条数（默认 2000）\n"
    "  --timeout S         每次请求的超时秒数（默认 30）\n"
    "  --strict            有任何证券被跳过即失败，不写文件\n"
    "  --quiet             不显示进度条\n"
    "\n"
    "损坏或无法取得的证券（文件读不出、不是 JSON/CSV、没有可用K线、云端请求失败）\n"
    "在标准错误上逐个报告并跳过；同一证券代码只取按文件名排序的第一个文件。\n"
    "相同输入总是得到逐字节相同的输出。退出码：0 成功，1 失败（未写文件），2 参数错误。\n";

struct Options {
  std::string cloud;
  std::string token;
  std::vector<std::string> securities;
  std::string bars_dir;
  std::string output;
  std::string data_date;
  std::string dataset_version;
  // hardware_concurrency may return 0 when the count is unknown, which the clamp lifts to 4; 32
  // processors give 16. An explicit --jobs may go up to 64.
  int jobs = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
  long long page_size = 2000;
  double timeout = 30.0;
  bool strict = false;
  bool quiet = false;
};

// Ends the process with 2. As it does not return, callers may use the checked value straight after
// it. It is called only while arguments are read, before worker threads exist.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "corvanel-trend-reference: " << message << "（--help 查看用法）\n";
  std::exit(2);
}

bool is_date(const std::string& text) {
  return text.size() == 10 && text[4] == '-' && text[7] == '-' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || std::isdigit(c); });
}

// Accepts 1 up to and including most. The limit passed in for --jobs keeps the cast to int in
// range.
long long positive(const std::string& name, const std::string& value, long long most) {
  std::optional<long long> number = parse_integer(value);
  if (!number || *number < 1 || *number > most) usage_error(name + " 取值无效: " + value);
  return *number;
}

// A repeated option replaces the earlier value, except --security, which adds to the list. --token
// and --token-file fill the same field, so the later one wins.
void set_option(Options& options, const std::string& name, const std::string& value) {
  if (name == "--cloud") {
    options.cloud = trim(value);
  } else if (name == "--token") {
    options.token = value;
  } else if (name == "--token-file") {
    std::optional<std::string> token = read_file(value);
    if (!token) usage_error("无法读取令牌文件: " + value);
    options.token = trim(*token);
  } else if (name == "--security") {
    std::string id = trim(value);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_reference_security_id(id)) usage_error("证券代码无效: " + value);
    options.securities.push_back(id);
  } else if (name == "--bars-dir") {
    options.bars_dir = value;
  } else if (name == "--output") {
    options.output = value;
  } else if (name == "--data-date") {
    if (!is_date(value)) usage_error("日期无效: " + value);
    options.data_date = value;
  } else if (name == "--dataset-version") {
    // An empty version means not given elsewhere, so a blank one is refused here rather than
    // silently replaced by a default.
    if (trim(value).empty()) usage_error("--dataset-version 不能为空");
    options.dataset_version = trim(value);
  } else if (name == "--jobs") {
    options.jobs = static_cast<int>(positive(name, value, 64));
  } else if (name == "--page-size") {
    options.page_size = positive(name, value, 100000);
  } else if (name == "--timeout") {
    options.timeout = static_cast<double>(positive(name, value, 3600));
  } else {
    usage_error("未知参数 " + name);
  }
}

Options read_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // Takes effect when it is reached, so missing required options do not matter, but a bad
    // argument before it still ends with 2.
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // These flags take no value; --strict=1 does not match here and ends in set_option as an
    // unknown option.
    if (name == "--strict" || name == "--quiet") {
      (name == "--strict" ? options.strict : options.quiet) = true;
      continue;
    }
    std::string value;
    // Splits at the first equals sign, so --token=a=b gives the value a=b. The value is cut out
    // first because equals is a position in the unshortened name.
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else {
      if (++i >= args.size()) usage_error(name + " 缺少取值");
      value = args[i];
    }
    set_option(options, name, value);
  }
  if (options.cloud.empty() == options.bars_dir.empty()) {
    usage_error("请给出 --cloud 或 --bars-dir 之一");
  }
  if (!options.securities.empty() && options.cloud.empty()) {
    usage_error("--security 只能与 --cloud 一起使用");
  }
  if (options.output.empty()) usage_error("缺少 --output");
  return options;
}

// One security to read: its label for the progress bar and its loader.
struct Task {
  std::string label;
  // Runs on a worker thread alongside other loaders and may throw; run_tasks turns the exception
  // into the task's error.
  std::function<SecuritySeries()> load;
};

struct Source {
  std::vector<Task> tasks;
  std::string dataset_version;  // the cloud's, when it tells one
};

Source cloud_source(const Options& options) {
  // Shared ownership, because the loaders use the client after this function has returned. The
  // token is set before a loader exists, and the loaders then use the client only through a const
  // reference.
  auto client = std::make_shared<CloudApiClient>(options.cloud, options.timeout);
  if (!options.token.empty()) client->set_access_token(options.token);
  Source source;
  try {
    Json status = client->data_status();
    if (status.is_object() && status.contains("dataset_version")) {
      source.dataset_version = trim(to_text(status["dataset_version"]));
    }
  } catch (const CloudApiError&) {
    // The status is only a default for the dataset version.
  }
  std::vector<Json> entries = options.securities.empty()
                                  ? list_cloud_securities(*client)
                                  : find_cloud_securities(*client, options.securities);
  long long page_size = options.page_size;
  for (Json& entry : entries) {
    // Copied before the capture below moves the entry away.
    std::string id = entry["security_id"];
    source.tasks.push_back(
        {id, [client, id, page_size, entry = std::move(entry)] {
           return SecuritySeries{entry, fetch_daily_history(*client, id, page_size)};
         }});
  }
  return source;
}

Source folder_source(const Options& options) {
  fs::path folder = options.bars_dir;
  // Loaded once and then only read by the loaders through a const reference, so they can share it
  // across threads. A damaged securities.json throws here and ends the run before a bar file is
  // opened.
  auto metadata = std::make_shared<Json>(read_security_metadata(folder));
  Source source;
  for (const fs::path& file : list_bar_files(folder)) {
    source.tasks.push_back(
        {file.filename().string(), [file, metadata] { return read_bar_file(file, *metadata); }});
  }
  return source;
}

// Holds either a history or the text of the exception that prevented one.
struct Outcome {
  std::optional<SecurityHistory> history;
  std::string error;
};

// Runs the tasks on `jobs` threads; results stay in task order.
std::vector<Outcome> run_tasks(const std::vector<Task>& tasks, const Options& options,
                               Progress& progress) {
  // Sized up front: each worker writes only to the element of its own index, so no lock is needed
  // and nothing is reallocated.
  std::vector<Outcome> outcomes(tasks.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // next++ hands each index to one worker. Each worker overshoots once to learn that it is done:
    // 3 tasks on 3 threads leave next at 6.
    for (size_t i = next++; i < tasks.size(); i = next++) {
      // A thread's edge: whatever one security's data does, the others go on.
      try {
        SecuritySeries series = tasks[i].load();
        SecurityHistory history =
            analyze_security(std::move(series.entry), series.rows, options.data_date);
        if (history.bar_count == 0) throw ValidationError("没有可用的日K");
        outcomes[i].history = std::move(history);
      } catch (const std::exception& error) {
        outcomes[i].error = error.what();
      }
      progress.advance(tasks[i].label);
    }
  };
  std::vector<std::jthread> workers;
  // No more threads than tasks, but at least one: 16 jobs and 3 tasks give 3, no tasks give one
  // that ends at once.
  size_t count =
      std::min<size_t>(static_cast<size_t>(options.jobs), std::max<size_t>(tasks.size(), 1));
  for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
  // Destroying a jthread joins it, so all results are written when this line is done. Left to the
  // end of the scope, the join could come only after outcomes had been moved into the return
  // value.
  workers.clear();
  return outcomes;
}

// The usable histories; every skipped task is reported.
std::vector<SecurityHistory> keep_usable(const std::vector<Task>& tasks,
                                         std::vector<Outcome>& outcomes, Progress& progress,
                                         size_t& skipped) {
  std::vector<SecurityHistory> histories;
  std::set<std::string> seen;
  for (size_t i = 0; i < tasks.size(); ++i) {
    std::string reason = outcomes[i].error;
    // The first task with an id wins. Failed tasks have no history and so do not enter their id,
    // which leaves a later file for the same security usable.
    if (outcomes[i].history && !seen.insert(outcomes[i].history->security_id).second) {
      reason = "证券代码重复：" + outcomes[i].history->security_id;
    }
    if (!reason.empty()) {
      progress.note("跳过 " + tasks[i].label + "：" + reason);
      ++skipped;
      continue;
    }
    histories.push_back(std::move(*outcomes[i].history));
  }
  return histories;
}

void print_summary(const fs::path& output, const ReferenceSummary& summary, size_t skipped,
                   size_t bytes, double seconds) {
  std::printf("趋势参考库已写入 %s\n", output.string().c_str());
  std::printf("  证券 %zu 只，跳过 %zu 只\n", summary.securities, skipped);
  std::printf("  已完成趋势：短期 %zu 条，中期 %zu 条\n", summary.short_events,
              summary.medium_events);
  std::printf("  数据日期 %s，数据集版本 %s\n", summary.data_date.c_str(),
              summary.dataset_version.c_str());
  // Decimal megabytes: 2500000 bytes print as 2.5 MB.
  std::printf("  文件大小 %.1f MB（%zu 字节），用时 %.2f 秒\n", bytes / 1e6, bytes, seconds);
}

int run(const Options& options) {
  auto started = std::chrono::steady_clock::now();
  Source source = options.cloud.empty() ? folder_source(options) : cloud_source(options);
  Progress progress(source.tasks.size(), !options.quiet);
  std::vector<Outcome> outcomes = run_tasks(source.tasks, options, progress);
  progress.finish();
  size_t skipped = 0;
  std::vector<SecurityHistory> histories = keep_usable(source.tasks, outcomes, progress, skipped);
  // Comes before assembling and writing, so a strict failure leaves an existing output file
  // untouched.
  if (options.strict && skipped > 0) {
    std::cerr << "corvanel-trend-reference: 有 " << skipped
              << " 只证券被跳过（--strict），未写文件\n";
    return 1;
  }
  ReferenceOptions reference;
  reference.data_date = options.data_date;
  reference.dataset_version = options.dataset_version;
  // The cloud's version applies only when neither a version nor a date was given; a date may cut
  // bars off, and then the data need not match that version. For a folder it is empty.
  if (reference.dataset_version.empty() && options.data_date.empty()) {
    reference.dataset_version = source.dataset_version;
  }
  ReferenceSummary summary;
  Json document = assemble_reference(std::move(histories), reference, &summary);
  size_t bytes = write_reference(options.output, document);
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  print_summary(options.output, summary, skipped, bytes, seconds.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the try, since it reports bad arguments itself and exits with 2, or with 0 after the
  // help text.
  Options options = read_options(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::cerr << "corvanel-trend-reference: " << error.what() << "\n";
    return 1;
  }
}
