# The file names of the web folder kline_web/, written here once: web/ assembles
# the folder under these names, the page tests get them in their environment,
# and every C++ target gets them as definitions (server/kline_server.h).
set(CORVANEL_CHART_PAGE_FILE "个股Corvanel模块_原型.html")
set(CORVANEL_CHART_LIBRARY_FILE "assets_lightweight-charts.standalone.production.js")
set(CORVANEL_GUIDE_FILE "DeepSeek_API_Key配置教程.pdf")

add_compile_definitions(
  CORVANEL_CHART_PAGE_FILE="${CORVANEL_CHART_PAGE_FILE}"
  CORVANEL_CHART_LIBRARY_FILE="${CORVANEL_CHART_LIBRARY_FILE}"
  CORVANEL_GUIDE_FILE="${CORVANEL_GUIDE_FILE}")
