// window.quillmark, injected into the app's page before its own scripts run.
//
// invoke(name, args) returns a Promise that always settles while its page is shown: it
// resolves with the command's JSON answer, exactly as the native side wrote it (keys
// in their written order), or rejects with an Error whose message is the error text;
// the answer to a page that has since been reloaded or left goes nowhere. Arguments
// that cannot travel as JSON are refused at once, with the reason and where it sits.
// listen(name, fn) receives native events; events that arrive before the first
// listener of their name are kept until it comes. It returns a function that stops
// the listening.
(function () {
  'use strict';
  if (window.quillmark) return;

  // Must match the native side's limit on how deep arguments may nest.
  var MAX_DEPTH = 128;
  // Must match the native side's mark: each answer's text comes behind it as the
  // message of the reply's rejection, so that the native side makes no JavaScript value.
  var ANSWER_MARK = 'quillmark-answer:';

  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.invoke;
  var listeners = new Map();
  var waiting = new Map();

  function wellFormed(text) {
    if (typeof text.isWellFormed === 'function') return text.isWellFormed();
    return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);
  }

  function quote(text) {
    // JSON.stringify writes a lone surrogate or a NUL as an escape, so the reader sees it.
    return JSON.stringify(text);
  }

  function childPath(path, key) {
    if (typeof key === 'number') return path + '[' + key + ']';
    return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(key) ? path + '.' + key : path + '[' + quote(key) + ']';
  }

  function isDomNode(value) {
    return (typeof Node === 'function' && value instanceof Node) ||
      (typeof Window === 'function' && value instanceof Window);
  }

  function kindOf(value) {
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'an array';
    var type = typeof value;
    return (/^[aeiou]/.test(type) ? 'an ' : 'a ') + type;
  }

  // Why `value` cannot be sent as JSON, or null when it can. Walks without recursion,
  // so no nesting depth can exhaust the page's stack.
  function unsendable(value) {
    var ancestors = [];          // {value, path} of the objects from the root to here
    var stack = [{ value: value, path: 'args', depth: 0 }];
    while (stack.length) {
      var item = stack.pop();
      if (item.leave) { ancestors.pop(); continue; }
      var v = item.value;
      if (v !== null && typeof v === 'object' && typeof v.toJSON === 'function' && !isDomNode(v)) {
        v = v.toJSON();
      }
      switch (typeof v) {
        case 'function': return item.path + ' is a function, which cannot be sent as JSON';
        case 'symbol': return item.path + ' is a Symbol, which cannot be sent as JSON';
        case 'bigint': return item.path + ' is a BigInt, which cannot be sent as JSON';
        case 'string':
          if (!wellFormed(v)) return 'the text at ' + item.path + ' holds a lone surrogate, which is not Unicode text';
          continue;
        case 'object':
          if (v === null) continue;
          break;
        default:
          continue;
      }
      if (isDomNode(v)) return item.path + ' is a DOM node or window, which cannot be sent as JSON';
      for (var a = 0; a < ancestors.length; a++) {
        if (ancestors[a].value === v) {
          return item.path + ' refers back to ' + ancestors[a].path + ', a cycle that cannot be sent as JSON';
        }
      }
      if (item.depth >= MAX_DEPTH) return 'the arguments nest deeper than ' + MAX_DEPTH + ' levels';
      ancestors.push({ value: v, path: item.path });
      stack.push({ leave: true });
      var keys = Array.isArray(v) ? null : Object.keys(v);
      var count = keys ? keys.length : v.length;
      for (var i = count - 1; i >= 0; i--) {
        var key = keys ? keys[i] : i;
        if (keys && !wellFormed(key)) return 'a key in ' + item.path + ' holds a lone surrogate, which is not Unicode text';
        stack.push({ value: v[key], path: childPath(item.path, key), depth: item.depth + 1 });
      }
    }
    return null;
  }

  // False once the window shows another page than the one this wrapper was made for
  // (a reload or navigation): the old page's code must not act on the new page.
  function shown() {
    return window.document === document;
  }

  function never() {
    return new Promise(function () {});
  }

  function settle(reply) {
    if (typeof reply !== 'string') throw new Error('the command bridge gave an answer that is not text');
    var answer = JSON.parse(reply);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw new Error(answer.error);
    return answer.ok;
  }

  function invoke(name, args) {
    try {
      if (typeof name !== 'string') {
        throw new TypeError('invalid command name: expected a string, got ' + kindOf(name));
      }
      if (!wellFormed(name)) {
        throw new TypeError('invalid command name ' + quote(name) + ': it holds a lone surrogate, which is not Unicode text');
      }
      if (args === undefined || args === null) args = {};
      if (typeof args !== 'object' || Array.isArray(args)) {
        throw new TypeError('invalid arguments for command ' + quote(name) + ': expected an object, got ' + kindOf(args));
      }
      var why = unsendable(args);
      if (why) throw new TypeError('invalid arguments for command ' + quote(name) + ': ' + why);
      if (!handler) throw new Error('the command bridge is not available in this page');
      var message = JSON.stringify({ name: name, args: args });
      return Promise.resolve(handler.postMessage(message)).then(function (reply) {
        return shown() ? settle(reply) : never();
      }, function (e) {
        if (!shown()) return never();
        var text = e && typeof e.message === 'string' ? e.message : '';
        if (text.indexOf(ANSWER_MARK) === 0) return settle(text.slice(ANSWER_MARK.length));
        throw e;
      });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }

  function deliver(fn, payload) {
    try { fn(payload); } catch (e) { console.error(e); }
  }

  Object.defineProperty(window, '__quillmarkEmit', {
    value: function (name, payload) {
      var fns = listeners.get(name);
      if (fns && fns.length) { fns.slice().forEach(function (fn) { deliver(fn, payload); }); return; }
      if (!waiting.has(name)) waiting.set(name, []);
      waiting.get(name).push(payload);
    }
  });

  function listen(name, fn) {
    if (typeof fn !== 'function') throw new TypeError('listen needs a function');
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
    var kept = waiting.get(name);
    if (kept) { waiting.delete(name); kept.forEach(function (payload) { deliver(fn, payload); }); }
    return function unlisten() {
      var fns = listeners.get(name) || [];
      var at = fns.indexOf(fn);
      if (at >= 0) fns.splice(at, 1);
    };
  }

  Object.defineProperty(window, 'quillmark', { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
