// Kelvo Screenshot Preview: asks the capture page for an image of the game
// view and hands it to the caller. Each request has a key; an answer whose
// key is no longer pending is acknowledged and ignored, and a request with
// no answer within 7 seconds ends with null.
const pending = new Map();
let counter = 0;
const TIMEOUT_MS = 7000;

RegisterNuiCallbackType('screenshot_created');
on('__cfx_nui:screenshot_created', (body, cb) => {
  cb(true);
  const id = String(body && body.id);
  const callback = pending.get(id);
  if (!callback) return;
  pending.delete(id);
  callback(body.data);
});

function requestScreenshot(options, callback) {
  if (typeof options === 'function') {
    callback = options;
    options = {};
  }
  options = options || {};
  const key = String(counter++);
  const timer = setTimeout(() => {
    if (!pending.has(key)) return;
    pending.delete(key);
    callback(null);
  }, TIMEOUT_MS);
  pending.set(key, (data) => {
    clearTimeout(timer);
    callback(data);
  });
  SendNuiMessage(JSON.stringify({
    request: {
      encoding: options.encoding !== undefined ? options.encoding : 'jpg',
      quality: options.quality !== undefined ? options.quality : 0.92,
      targetURL: `https://${GetCurrentResourceName()}/screenshot_created`,
      targetField: null,
      resultURL: null,
      correlation: key,
    },
  }));
}

exports('requestScreenshot', requestScreenshot);
