// Scripts run in a bare JavaScriptCore context, for tests of what runs in
// the page (the bridge script and its transports). Header only: the test
// programs that include it link WebKit; the rest of the test support does
// not.
#pragma once

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace ledora::test {

// `track(name, promise)`: what the promise settles with, kept in
// `outcome[name]` as {state: 'pending'}, {state: 'resolved', value} or
// {state: 'rejected', type, isError, reason}.
inline constexpr const char* kTrackPromises = R"js(
globalThis.outcome = {};
globalThis.track = (name, promise) => {
  outcome[name] = { state: 'pending' };
  promise.then(
    (value) => { outcome[name] = { state: 'resolved', value }; },
    (reason) => { outcome[name] = { state: 'rejected', type: typeof reason, isError: reason instanceof Error, reason }; });
};
)js";

// Evaluates `script` in `context`; an exception fails the test. Its value,
// for the caller to let go (none after an exception).
inline JSCValue* evaluate_value(JSCContext* context, const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        ADD_FAILURE() << "exception: " << jsc_exception_get_message(exception) << "\nin: " << script;
        jsc_context_clear_exception(context);
    }
    return value;
}

// The same for a script run for what it does.
inline void evaluate(JSCContext* context, const std::string& script) {
    if (JSCValue* value = evaluate_value(context, script)) g_object_unref(value);
}

// The same answering its value as JSON text ("undefined" for no value).
inline std::string evaluate_json(JSCContext* context, const std::string& script) {
    JSCValue* value = evaluate_value(context, script);
    char* json = value && !jsc_value_is_undefined(value) ? jsc_value_to_json(value, 0) : nullptr;
    std::string text = json ? json : "undefined";
    g_free(json);
    if (value) g_object_unref(value);
    return text;
}

}  // namespace ledora::test
