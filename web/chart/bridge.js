// The desktop window's bridge. WebKitGTK answers postMessage with a Promise of
// the method's JSON result, or rejects it with the program's error text; in
// a plain browser there is no bridge at all.

const handler = window.webkit?.messageHandlers?.corvanel;

export const bridge = {
  available: Boolean(handler),
  async call(method, params) {
    if (!handler) {
      throw new Error("桌面窗口接口不可用");
    }
    return handler.postMessage(params === undefined ? { method } : { method, params });
  },
};
