/*
 * Builds the script text that the page runs and checks the text that the page sends back. A call
 * such as invoke posts JSON on a channel; parse_command or parse_shell_message turns that text
 * into a struct or an error text. reply_text wraps the answer in an object with one member, whose
 * key tells the script's `take` whether to return or throw. Events go the other way: event_script
 * dispatches a DOM event, and the script's own listener parses the payload and calls the handlers
 * registered under that name. No state is kept here between calls.
 */
#include "app/gtk_bridge.h"

#include "proto/json.h"

namespace korvane::app::bridge {

namespace {

// Gives the text with its quotes and escapes, ready to stand as a literal in JSON or in script
// source. Names, versions and payloads pass through here before they are joined to script text;
// without it a quote in one of them would end the literal early.
std::string json_string(std::string_view text) {
  json::Writer writer(false);
  writer.string(text);
  return std::move(writer.out());
}

// The script, with @VERSION@, @COMMANDS@, @SHELL@ and @EVENT@ filled in.
// It keeps its own references to the channels and to its listeners, so
// that nothing the page does later can redirect them, and it only ever
// parses what the shell sends (JSON.parse), never evaluates it.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const channels = window.webkit && window.webkit.messageHandlers;
  const commands = channels && channels[@COMMANDS@];
  const shell = channels && channels[@SHELL@];
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const take = (text) => {
    let reply;
    try { reply = JSON.parse(text); } catch (e) { throw 'the shell sent an unreadable reply'; }
    if (has(reply, 'ok')) return reply.ok;
    if (has(reply, 'error')) throw reply.error;
    throw String(reply.refused);
  };
  const send = (channel, message) => {
    if (!channel) return Promise.reject('the Korvane window shell is not available');
    let text;
    try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    return channel.postMessage(text).then(take, (e) => { throw String(e && e.message || e); });
  };
  const listeners = new Map();
  window.addEventListener(@EVENT@, (event) => {
    const detail = event.detail;
    if (!detail || typeof detail.name !== 'string') return;
    let payload;
    try { payload = JSON.parse(detail.payload); } catch (e) { return; }
    for (const handler of [...(listeners.get(detail.name) || [])]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  });
  const api = {
    invoke(cmd, args) {
      return send(commands, { cmd, args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return Promise.reject('listen takes an event name and a function');
      }
      const own = (payload) => handler(payload);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(own);
      return Promise.resolve(() => { listeners.get(event).delete(own); });
    },
    version() { return Promise.resolve(@VERSION@); },
    pickFolder(title) { return send(shell, { op: 'pick_folder', title: String(title) }); },
    schemeUrl(path) { return 'krvn://localhost/' + encodeURIComponent(path); },
  };
  Object.defineProperty(window, '__KORVANE__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The search resumes behind the inserted value, so a value that contains its own mark is not
// expanded again and the loop ends. With a match at 10 and a value of 7 characters, the next
// search starts at 17.
void replace(std::string& text, std::string_view mark, std::string_view value) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

std::expected<json::JsonValue::Object, std::string> object_message(std::string_view message) {
  // The size is tested before parsing, so an oversized message costs no parse. Exactly 67108864
  // bytes still pass; one more is refused.
  if (message.size() > message_limit) return std::unexpected("the message is too large");
  auto value = json::parse_value(message);
  if (!value) return std::unexpected("the message is not JSON: " + value.error().text());
  const auto* object = value->as_object();
  if (!object) return std::unexpected("the message is not a JSON object");
  // Copied out, because the parsed value ends with this function.
  return *object;
}

}  // namespace

std::string user_script(std::string_view version) {
  std::string script(kScript);
  // json_string brings the quotes along, so the marks stand bare in kScript: version 0.1.0 becomes
  // Promise.resolve("0.1.0").
  replace(script, "@VERSION@", json_string(version));
  replace(script, "@COMMANDS@", json_string(command_channel));
  replace(script, "@SHELL@", json_string(shell_channel));
  replace(script, "@EVENT@", json_string(event_type));
  return script;
}

std::expected<CommandMessage, std::string> parse_command(std::string_view message) {
  auto object = object_message(message);
  if (!object) return std::unexpected(object.error());
  // Both point into `object`, which must stay alive until the result is built. Null means that the
  // member did not occur.
  const json::JsonValue* name = nullptr;
  const json::JsonValue* args = nullptr;
  for (const auto& [key, value] : *object) {
    if (key == "cmd") {
      name = &value;
    } else if (key == "args") {
      args = &value;
    } else {
      return std::unexpected("the command message has an unknown member `" + key + "`");
    }
  }
  // The name is checked before the arguments because the next error text quotes it.
  if (!name || !name->as_string()) return std::unexpected("the command has no name");
  if (!args || !args->as_object()) {
    return std::unexpected("the arguments of command " + *name->as_string() + " are not an object");
  }
  // The arguments are written anew from the parsed value, so the handler gets JSON that has
  // already been parsed once, not the page's own spelling of it.
  return CommandMessage{*name->as_string(), json::value_text(*args)};
}

std::expected<ShellMessage, std::string> parse_shell_message(std::string_view message) {
  auto object = object_message(message);
  if (!object) return std::unexpected(object.error());
  // Both members start empty. A missing title therefore stays an empty string, while a missing or
  // empty op is refused after the loop. Whether the operation is a known one is left to the
  // caller.
  ShellMessage parsed;
  for (const auto& [key, value] : *object) {
    const std::string* text = value.as_string();
    if (!text) return std::unexpected("the member `" + key + "` is not a string");
    if (key == "op") {
      parsed.op = *text;
    } else if (key == "title") {
      parsed.title = *text;
    } else {
      return std::unexpected("the message has an unknown member `" + key + "`");
    }
  }
  if (parsed.op.empty()) return std::unexpected("the message names no operation");
  return parsed;
}

// For ok and error the body goes in unchanged, so it must already be JSON text: [1,2] gives
// {"ok":[1,2]}. A rejected body is plain text and is quoted here.
std::string reply_text(const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::ok:
      return "{\"ok\":" + reply.body + "}";
    case CommandReply::Kind::error:
      return "{\"error\":" + reply.body + "}";
    case CommandReply::Kind::rejected:
      break;
  }
  return "{\"refused\":" + json_string(reply.body) + "}";
}

// The payload is JSON already and is quoted once more, so {"n":1} travels as "{\"n\":1}". The
// script engine undoes the outer layer and the listener's JSON.parse the inner one, so the payload
// is never run as code.
std::string event_script(std::string_view name, std::string_view payload) {
  return "window.dispatchEvent(new CustomEvent(" + json_string(event_type) + ", {detail: {name: " +
         json_string(name) + ", payload: " + json_string(payload) + "}}));";
}

}  // namespace korvane::app::bridge
