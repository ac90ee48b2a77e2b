// JSON requests to the page's own server. Same-origin paths only: the
// session cookie goes with them, the window URL's token never does.

export function errorText(error) {
  return (error && error.message) || String(error);
}

// { status, body }: body is the parsed object, or null when the answer was
// not JSON. A request that got no answer resolves with status 0 and a body
// that says so, so that callers handle one shape.
export async function requestJson(path, options = {}) {
  let reply;
  try {
    reply = await fetch(path, { credentials: "same-origin", cache: "no-store", ...options });
  } catch (error) {
    return { status: 0, body: { ok: false, error: `无法连接本机服务：${errorText(error)}` } };
  }
  let body = null;
  try {
    body = await reply.json();
  } catch {
    body = null;
  }
  return { status: reply.status, body };
}

export function isOk(reply) {
  return Boolean(reply.body && reply.body.ok === true);
}

// The error text of a failed JSON reply.
export function replyError({ status, body }, fallback) {
  if (body && typeof body.error === "string" && body.error) return body.error;
  return `${fallback}（HTTP ${status}）`;
}

export function query(path, params) {
  return `${path}?${new URLSearchParams(params)}`;
}
