// corvanel-sample-cloud: a stand-in for the cloud market-data API with
// deterministic sample data, for development runs and tests.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/text.h"
#include "sample_cloud.h"
#include "sample_cloud_server.h"

namespace {

using namespace corvanel;

// Printed by --help only; a bad argument prints one line that points here. An option added to this
// text must also join the name check in read_options, which refuses any other name.
constexpr const char* kUsage =
    "用法: corvanel-sample-cloud [--port N] [--token T] [--fault PATH_PREFIX=KIND]...\n"
    "                            [--today YYYY-MM-DD] [--control] [--trend-reference PATH]\n"
    "  --port N      监听 127.0.0.1:N；0 或省略时选择空闲端口\n"
    "  --token T     要求每个请求带 Authorization: Bearer T\n"
    "  --fault P=K   路径以 P 开头的请求注入故障；K 为 status:NNN、notjson、delay:MS、\n"
    "                drop、badversion 或 empty；可多次给出\n"
    "  --today D     以 D 为今天（默认取交易所时区最近一个已收盘的日期）\n"
    "  --control     开放仅限本机的 POST /__control/fault?path=P&kind=K 与 /__control/reset\n"
    "  --trend-reference PATH\n"
    "                趋势寿命接口所用的趋势参考库文件；省略时该接口答复 503\n"
    "启动后第一行输出 http://127.0.0.1:{port}；SIGINT 或 SIGTERM 时退出。\n";

struct Options {
  unsigned short port = 0;
  Date today = exchange_today();
  SampleCloudOptions cloud;
};

// Exits with 2 for a bad command line, while a server failure in main returns 1.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "corvanel-sample-cloud: " << message << "（--help 查看用法）\n";
  std::exit(2);
}

Options read_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inline_value = false;
    // Splits at the first equals sign, so --fault=/api=drop gives the name --fault and the value
    // /api=drop. In the two-argument form the value is not split here.
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inline_value = true;
    }
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Takes no value, so it is handled before the code below would consume the next argument.
    if (name == "--control") {
      options.cloud.control = true;
      continue;
    }
    if (name != "--port" && name != "--token" && name != "--fault" && name != "--today" &&
        name != "--trend-reference") {
      fail("未知参数 " + name);
    }
    if (!inline_value) {
      if (++i >= args.size()) fail(name + " 缺少取值");
      value = args[i];
    }
    if (name == "--port") {
      std::optional<long long> port = parse_integer(value);
      // Checked before the narrowing cast, which would turn 65536 into 0 and so into a request for
      // a free port.
      if (!port || *port < 0 || *port > 65535) fail("端口无效: " + value);
      options.port = static_cast<unsigned short>(*port);
    } else if (name == "--token") {
      options.cloud.token = trim(value);
    } else if (name == "--trend-reference") {
      if (trim(value).empty()) fail("趋势参考库路径为空");
      options.cloud.trend_reference = value;
    } else if (name == "--fault") {
      std::optional<SampleFault> fault = parse_fault(value);
      if (!fault) fail("故障参数无效: " + value);
      // Order is kept: of two faults with the same prefix, fault_for picks the later one.
      options.cloud.faults.push_back(*fault);
    } else {
      std::optional<Date> today = parse_date(value);
      if (!today) fail("日期无效: " + value);
      options.today = *today;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = read_options(argc, argv);
  // Only options.cloud is moved from, so options.port can still be read below.
  SampleCloud cloud(SampleMarket(options.today), std::move(options.cloud));
  try {
    serve_sample_cloud(cloud, options.port, [](unsigned short port) {
      std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(port));
      // A piped stdout is normally buffered in full, so without the flush a parent process waiting
      // for the address would not see it while the server runs.
      std::fflush(stdout);
    });
  } catch (const std::exception& error) {
    std::cerr << "corvanel-sample-cloud: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
