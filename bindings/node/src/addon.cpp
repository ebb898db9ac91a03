// The native half of the Node binding: the C interface, with every library callback brought onto
// the JavaScript thread. One thread-safe function carries two kinds of item there: a library
// step (run with nimbrel_step_run, which calls the link callbacks and link completions) and a
// log line for the host's handler. index.js holds the JavaScript-facing API; this file only
// converts and hands over.
#include <napi.h>
#include <nimbrel/nimbrel.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One item for the JavaScript thread: a step to run, a flush's result, or else a log line.
struct Item {
    nimbrel_step* step = nullptr;
    napi_deferred flushed = nullptr;  // the promise of a flush or shutdown that returned
    int result = 0;                   // its NIMBREL_FLUSH_* value
    int level = 0;
    std::string line;
};

enum class LinkKind { resolved, deferred };

// The binding's state. Never destroyed: the library's threads may still dispatch and log while
// the process exits, after Node has torn the environment down.
struct Binding {
    std::mutex mutex;
    napi_threadsafe_function tsfn = nullptr;  // null once Node finalized it (guarded by mutex)
    std::size_t queued = 0;                   // items handed over, not yet taken (mutex)
    bool held = false;  // whether the thread-safe function holds the event loop open (mutex)

    // The environment the library's callbacks belong to: set once, under the mutex, by the
    // first Init; read without it by every call.
    std::atomic<napi_env> env{nullptr};

    // JavaScript thread only.
    Napi::FunctionReference onDeepLink;
    Napi::FunctionReference onDeferredDeepLink;
    Napi::FunctionReference logHandler;
    Napi::FunctionReference reportError;  // index.js: turns a callback's exception into a warning
    std::size_t pending = 0;  // createLink, flush and shutdown promises not settled yet (mutex)
};

Binding& binding() {
    static Binding* const instance = new Binding;
    return *instance;
}

// The environment while the JavaScript thread is inside the binding (a step, or a call from
// JavaScript); null on every other thread and during teardown. The C callbacks read it to know
// whether they may call JavaScript.
thread_local napi_env running = nullptr;

// True while the JavaScript log handler runs: a line that it causes by calling the library goes
// to standard output, so that a handler that calls the library can never feed itself.
thread_local bool inLogHandler = false;

class Running {
  public:
    explicit Running(napi_env env) : previous_(running) { running = env; }
    ~Running() { running = previous_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    napi_env previous_;
};

// The console's place for a line that has no JavaScript thread to go to any more.
void writeToConsole(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool handOver(std::unique_ptr<Item>& item) {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.tsfn == nullptr ||
        napi_call_threadsafe_function(b.tsfn, item.get(), napi_tsfn_nonblocking) != napi_ok) {
        return false;
    }
    item.release();
    ++b.queued;
    return true;
}

// The event loop is held open while a promise is pending, and while items are queued once the
// JavaScript thread has looked (a settled promise's lines still reach the handler); otherwise
// the library never keeps the process alive. JavaScript thread only: Node lets only that thread
// ref and unref the thread-safe function.
void settleHold(napi_env env) {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mutex);
    const bool want = b.pending > 0 || b.queued > 0;
    if (b.tsfn == nullptr || want == b.held) {
        return;
    }
    if (want) {
        napi_ref_threadsafe_function(env, b.tsfn);
    } else {
        napi_unref_threadsafe_function(env, b.tsfn);
    }
    b.held = want;
}

// Settles the hold when the item that callJs took is done.
class Taken {
  public:
    explicit Taken(napi_env env) : env_(env) {
        Binding& b = binding();
        std::lock_guard<std::mutex> lock(b.mutex);
        if (b.queued > 0) {
            --b.queued;
        }
    }
    ~Taken() {
        if (env_ != nullptr) {
            settleHold(env_);
        }
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

  private:
    napi_env env_;
};

// A callback threw: the library's step goes on; index.js reports the exception as a warning.
void report(Napi::Env env, const Napi::Error& error, const char* where) {
    Binding& b = binding();
    if (b.reportError.IsEmpty()) {
        return;
    }
    try {
        b.reportError.Value().Call({error.Value(), Napi::String::New(env, where)});
    } catch (const Napi::Error&) {
        // Reporting failed too: nothing further to tell.
    }
}

void settleFlush(napi_env env, const Item& item);

void callJs(napi_env env, napi_value /*callback*/, void* /*context*/, void* data) {
    std::unique_ptr<Item> item(static_cast<Item*>(data));
    Taken taken(env);
    if (item->flushed != nullptr) {
        if (env != nullptr) {  // during teardown the promise goes with Node
            settleFlush(env, *item);
        }
        return;
    }
    if (item->step != nullptr) {
        // During teardown (env null) the step still runs, on this same thread, so that the
        // library's task finishes (an open is still recorded); its callbacks are skipped.
        Running scope(env);
        nimbrel_step_run(item->step);
        return;
    }
    Binding& b = binding();
    if (env == nullptr || b.logHandler.IsEmpty()) {
        writeToConsole(item->line);
        return;
    }
    Napi::Env e(env);
    inLogHandler = true;
    try {
        b.logHandler.Value().Call(
            {Napi::String::New(e, item->level == NIMBREL_LOG_ERROR ? "error" : "info"),
             Napi::String::New(e, item->line)});
    } catch (const Napi::Error& error) {
        report(e, error, "logHandler");
    }
    inLogHandler = false;
}

void finalized(napi_env /*env*/, void* /*data*/, void* /*hint*/) {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.tsfn = nullptr;
}

// nimbrel_host.dispatch: any thread.
void dispatch(void* /*user_data*/, nimbrel_step* step) {
    auto item = std::make_unique<Item>();
    item->step = step;
    if (!handOver(item)) {
        // The JavaScript thread has gone (the process is ending): the step stays unrun rather
        // than run on a foreign thread.
        item->step = nullptr;
    }
}

// nimbrel_host.log_handler: any thread, possibly several at once.
void logLine(void* /*user_data*/, int level, const char* line, size_t length) {
    try {
        auto item = std::make_unique<Item>();
        item->level = level;
        item->line.assign(line, length);
        if (inLogHandler || !handOver(item)) {
            writeToConsole(item->line);
        }
    } catch (...) {
        // Out of memory: the line is lost, as a throwing handler's would be.
    }
}

void keepAlive(Napi::Env env, bool more) {
    Binding& b = binding();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (more) {
            ++b.pending;
        } else if (b.pending > 0) {
            --b.pending;
        }
    }
    settleHold(env);
}

Napi::Object linkObject(Napi::Env env, const nimbrel_deep_link& link) {
    Napi::Object params = Napi::Object::New(env);
    for (size_t i = 0; i < link.param_count; ++i) {
        const nimbrel_key_value& kv = link.params[i];
        params.Set(Napi::String::New(env, kv.key, kv.key_length),
                   Napi::String::New(env, kv.value, kv.value_length));
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("path", Napi::String::New(env, link.path, link.path_length));
    result.Set("params", params);
    result.Set("shortCode", link.short_code == nullptr
                                ? env.Null()
                                : Napi::String::New(env, link.short_code, link.short_code_length));
    return result;
}

void onLink(void* user_data, const nimbrel_deep_link* link) {
    if (running == nullptr || link == nullptr) {
        return;  // teardown: nobody to tell
    }
    Binding& b = binding();
    const bool deferred =
        static_cast<LinkKind>(reinterpret_cast<uintptr_t>(user_data)) == LinkKind::deferred;
    Napi::FunctionReference& callback = deferred ? b.onDeferredDeepLink : b.onDeepLink;
    if (callback.IsEmpty()) {
        return;
    }
    Napi::Env env(running);
    Napi::HandleScope scope(env);
    try {
        // Held as a value: the callback may replace itself while it runs.
        Napi::Function function = callback.Value();
        function.Call({linkObject(env, *link)});
    } catch (const Napi::Error& error) {
        report(env, error, deferred ? "onDeferredDeepLink" : "onDeepLink");
    }
}

struct LinkRequest {
    explicit LinkRequest(Napi::Env env) : deferred(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise::Deferred deferred;
};

void linkCreated(void* user_data, const char* short_url, size_t short_url_length,
                 const nimbrel_error* error) {
    auto* request = static_cast<LinkRequest*>(user_data);
    if (running == nullptr) {
        return;  // teardown: the promise cannot be settled any more; its handle goes with Node
    }
    std::unique_ptr<LinkRequest> owned(request);
    Napi::Env env(running);
    Napi::HandleScope scope(env);
    if (error == nullptr) {
        owned->deferred.Resolve(Napi::String::New(env, short_url, short_url_length));
    } else {
        Napi::Error failure =
            Napi::Error::New(env, std::string(error->message, error->message_length));
        failure.Set("code", Napi::Number::New(env, error->code));
        failure.Set("domain", Napi::String::New(env, error->domain, error->domain_length));
        failure.Set("domainValue", Napi::Number::New(env, error->domain_value));
        owned->deferred.Reject(failure.Value());
    }
    keepAlive(env, false);
}

// ---- Arguments ------------------------------------------------------------------------------

void checkEnvironment(const Napi::CallbackInfo& info) {
    if (binding().env.load(std::memory_order_acquire) != info.Env()) {
        throw Napi::Error::New(info.Env(),
                               "nimbrel: the library belongs to the JavaScript "
                               "thread that loaded it first");
    }
}

std::string stringArgument(const Napi::CallbackInfo& info, size_t index, const char* name) {
    if (!info[index].IsString()) {
        throw Napi::TypeError::New(info.Env(), std::string(name) + " must be a string");
    }
    return info[index].As<Napi::String>().Utf8Value();
}

// An absent (undefined or null) string, or its text.
bool optionalString(const Napi::Value& value, const char* name, std::string& out) {
    if (value.IsUndefined() || value.IsNull()) {
        return false;
    }
    if (!value.IsString()) {
        throw Napi::TypeError::New(value.Env(), std::string(name) + " must be a string");
    }
    out = value.As<Napi::String>().Utf8Value();
    return true;
}

// An event's or a link's data: its strings back to back in `text` (read straight from the
// JavaScript values, no string object of their own), then the pairs pointing into it.
struct Pairs {
    std::string text;
    std::vector<std::size_t> ends;  // where each key and value ends in `text`
    std::vector<nimbrel_key_value> pairs;
    bool present = false;

    const nimbrel_key_value* data() const { return present ? pairs.data() : nullptr; }
};

// Appends the UTF-8 of a JavaScript string to `text`: one copy when it fits what is reserved.
void appendUtf8(napi_env env, napi_value value, std::string& text) {
    const std::size_t start = text.size();
    std::size_t room = text.capacity() - start;
    if (room < 64) {
        room = 64 + text.capacity();
    }
    text.resize(start + room);
    std::size_t length = 0;
    NAPI_THROW_IF_FAILED_VOID(env,
                              napi_get_value_string_utf8(env, value, &text[start], room, &length));
    // Node copies whole characters only, into room - 1 bytes (a NUL after them): a string that
    // did not fit may stop up to 3 bytes short of that (a character of 4 bytes left out). Then
    // its length is asked for.
    if (length + 4 >= room) {
        NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
        text.resize(start + length + 1);
        NAPI_THROW_IF_FAILED_VOID(
            env, napi_get_value_string_utf8(env, value, &text[start], length + 1, &length));
    }
    text.resize(start + length);
}

// The data object's own enumerable string-keyed members, as Object.entries has them. Values are
// text to the service: strings as they are, numbers, booleans and bigints written out.
void readPairs(napi_env env, napi_value value, Pairs& out) {
    napi_valuetype type = napi_undefined;
    NAPI_THROW_IF_FAILED_VOID(env, napi_typeof(env, value, &type));
    if (type == napi_undefined || type == napi_null) {
        return;
    }
    bool array = false;
    if (type == napi_object) {
        NAPI_THROW_IF_FAILED_VOID(env, napi_is_array(env, value, &array));
    }
    if (type != napi_object || array) {
        throw Napi::TypeError::New(env, "data must be an object");
    }
    napi_value keys = nullptr;
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_get_all_property_names(
                 env, value, napi_key_own_only,
                 static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                 napi_key_numbers_to_strings, &keys));
    uint32_t count = 0;
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_array_length(env, keys, &count));
    out.present = true;
    out.text.reserve(256);
    out.ends.reserve(count * 2);
    const std::size_t first = out.text.size();  // after what the caller put there (a name)
    for (uint32_t i = 0; i < count; ++i) {
        napi_value key = nullptr;
        napi_value member = nullptr;
        NAPI_THROW_IF_FAILED_VOID(env, napi_get_element(env, keys, i, &key));
        NAPI_THROW_IF_FAILED_VOID(env, napi_get_property(env, value, key, &member));
        const std::size_t keyStart = out.text.size();
        appendUtf8(env, key, out.text);
        out.ends.push_back(out.text.size());
        NAPI_THROW_IF_FAILED_VOID(env, napi_typeof(env, member, &type));
        if (type == napi_number || type == napi_boolean || type == napi_bigint) {
            NAPI_THROW_IF_FAILED_VOID(env, napi_coerce_to_string(env, member, &member));
        } else if (type != napi_string) {
            throw Napi::TypeError::New(
                env, "data." + out.text.substr(keyStart) + " must be a string, number or boolean");
        }
        appendUtf8(env, member, out.text);
        out.ends.push_back(out.text.size());
    }
    // Only now: `text` no longer moves.
    out.pairs.reserve(count);
    std::size_t start = first;
    for (std::size_t i = 0; i < out.ends.size(); i += 2) {
        const std::size_t keyEnd = out.ends[i];
        const std::size_t valueEnd = out.ends[i + 1];
        out.pairs.push_back(
            {out.text.data() + start, keyEnd - start, out.text.data() + keyEnd, valueEnd - keyEnd});
        start = valueEnd;
    }
}

// ---- The functions --------------------------------------------------------------------------

// The host's description as index.js gathered it (every member optional).
struct HostOptions {
    std::string serviceBaseURL, storePath, osName, osVersion, model;
    double screenWidth = 0, screenHeight = 0;
    bool withLogHandler = false;
    int minimumLogLevel = 0;
    bool singleInstance = false;
};

// The one place that fills nimbrel_host.
bool describe(const HostOptions& o) {
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.dispatch = dispatch;
    host.dispatch_user_data = nullptr;
    auto set = [](const std::string& from, const char*& text, size_t& length) {
        if (!from.empty()) {
            text = from.data();
            length = from.size();
        }
    };
    set(o.storePath, host.store_path, host.store_path_length);
    set(o.osName, host.os_name, host.os_name_length);
    set(o.osVersion, host.os_version, host.os_version_length);
    set(o.model, host.model, host.model_length);
    set(o.serviceBaseURL, host.service_base_url, host.service_base_url_length);
    host.screen_width = o.screenWidth;
    host.screen_height = o.screenHeight;
    if (o.withLogHandler) {
        host.log_handler = logLine;
        host.log_user_data = nullptr;
    }
    host.minimum_log_level = o.minimumLogLevel;
    host.single_instance = o.singleInstance ? 1 : 0;
    return nimbrel_describe_host(&host) != 0;
}

Napi::Value DescribeHost(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    Napi::Env env = info.Env();
    if (!info[0].IsObject()) {
        throw Napi::TypeError::New(env, "describeHost takes an object");
    }
    Napi::Object options = info[0].As<Napi::Object>();
    HostOptions o;
    optionalString(options.Get("serviceBaseURL"), "serviceBaseURL", o.serviceBaseURL);
    optionalString(options.Get("storePath"), "storePath", o.storePath);
    optionalString(options.Get("osName"), "osName", o.osName);
    optionalString(options.Get("osVersion"), "osVersion", o.osVersion);
    optionalString(options.Get("model"), "model", o.model);
    for (auto [name, target] :
         {std::pair{"screenWidth", &o.screenWidth}, std::pair{"screenHeight", &o.screenHeight}}) {
        Napi::Value value = options.Get(name);
        if (value.IsUndefined() || value.IsNull()) {
            continue;
        }
        if (!value.IsNumber()) {
            throw Napi::TypeError::New(env, std::string(name) + " must be a number");
        }
        *target = value.As<Napi::Number>().DoubleValue();
    }
    std::string level;
    if (optionalString(options.Get("minimumLogLevel"), "minimumLogLevel", level)) {
        if (level != "info" && level != "error") {
            throw Napi::TypeError::New(env, "minimumLogLevel must be \"info\" or \"error\"");
        }
        o.minimumLogLevel = level == "error" ? NIMBREL_LOG_ERROR : NIMBREL_LOG_INFO;
    }
    Napi::Value single = options.Get("singleInstance");
    if (!single.IsUndefined() && !single.IsNull() && !single.IsBoolean()) {
        throw Napi::TypeError::New(env, "singleInstance must be a boolean");
    }
    o.singleInstance = single.IsBoolean() && single.As<Napi::Boolean>().Value();
    Napi::Value handler = options.Get("logHandler");
    if (!handler.IsUndefined() && !handler.IsNull() && !handler.IsFunction()) {
        throw Napi::TypeError::New(env, "logHandler must be a function");
    }
    o.withLogHandler = handler.IsFunction();

    Binding& b = binding();
    Running scope(env);
    // Refused when the library is already in use: then the earlier handler stays.
    if (!describe(o)) {
        return Napi::Boolean::New(env, false);
    }
    if (o.withLogHandler) {
        b.logHandler = Napi::Persistent(handler.As<Napi::Function>());
    }
    return Napi::Boolean::New(env, true);
}

Napi::Value Configure(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    std::string key = stringArgument(info, 0, "apiKey");
    Running scope(info.Env());
    nimbrel_configure(key.data(), key.size());
    return info.Env().Undefined();
}

void setLinkCallback(const Napi::CallbackInfo& info, LinkKind kind) {
    checkEnvironment(info);
    Binding& b = binding();
    Napi::FunctionReference& target =
        kind == LinkKind::deferred ? b.onDeferredDeepLink : b.onDeepLink;
    auto registerWith =
        kind == LinkKind::deferred ? nimbrel_on_deferred_deep_link : nimbrel_on_deep_link;
    void* tag = reinterpret_cast<void*>(static_cast<uintptr_t>(kind));
    if (info[0].IsUndefined() || info[0].IsNull()) {
        target.Reset();
        registerWith(nullptr, nullptr);
    } else if (info[0].IsFunction()) {
        target = Napi::Persistent(info[0].As<Napi::Function>());
        registerWith(onLink, tag);
    } else {
        throw Napi::TypeError::New(info.Env(), "the callback must be a function or null");
    }
}

Napi::Value OnDeepLink(const Napi::CallbackInfo& info) {
    setLinkCallback(info, LinkKind::resolved);
    return info.Env().Undefined();
}

Napi::Value OnDeferredDeepLink(const Napi::CallbackInfo& info) {
    setLinkCallback(info, LinkKind::deferred);
    return info.Env().Undefined();
}

Napi::Value HandleURL(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    std::string url = stringArgument(info, 0, "url");
    Running scope(info.Env());
    return Napi::Boolean::New(info.Env(), nimbrel_handle_url(url.data(), url.size()) != 0);
}

Napi::Value HandleUniversalLink(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    std::string url = stringArgument(info, 0, "webpageURL");
    std::string type;
    const bool typed = optionalString(info[1], "activityType", type);
    Running scope(info.Env());
    return Napi::Boolean::New(
        info.Env(), nimbrel_handle_universal_link(typed ? type.data() : nullptr, type.size(),
                                                  url.data(), url.size()) != 0);
}

Napi::Value Track(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    napi_env env = info.Env();
    if (!info[0].IsString()) {
        throw Napi::TypeError::New(env, "name must be a string");
    }
    // The name first in the same text as the data: one buffer for the whole event.
    Pairs data;
    data.text.reserve(256);
    appendUtf8(env, info[0], data.text);
    const std::size_t nameLength = data.text.size();
    readPairs(env, info[1], data);
    Running scope(env);
    nimbrel_track(data.text.data(), nameLength, data.data(), data.pairs.size());
    return Napi::Value();
}

Napi::Value SetTrackingEnabled(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    if (!info[0].IsBoolean()) {
        throw Napi::TypeError::New(info.Env(), "enabled must be a boolean");
    }
    Running scope(info.Env());
    nimbrel_set_tracking_enabled(info[0].As<Napi::Boolean>().Value() ? 1 : 0);
    return info.Env().Undefined();
}

Napi::Value ApplicationDidEnterBackground(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    Running scope(info.Env());
    nimbrel_application_did_enter_background();
    return info.Env().Undefined();
}

Napi::Value CreateLink(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    Napi::Env env = info.Env();
    std::string path = stringArgument(info, 0, "path");
    Pairs data;
    readPairs(env, info[1], data);
    std::string campaign;
    const bool withCampaign = optionalString(info[2], "campaign", campaign);
    auto request = std::make_unique<LinkRequest>(env);
    Napi::Promise promise = request->deferred.Promise();
    keepAlive(env, true);
    Running scope(env);
    nimbrel_create_link(path.data(), path.size(), data.data(), data.pairs.size(),
                        withCampaign ? campaign.data() : nullptr, campaign.size(), linkCreated,
                        request.release());
    return promise;
}

// flush and shutdown wait up to their timeout on a thread of their own, never on the JavaScript
// thread nor on libuv's pool: Node joins the pool before the process exits, so a wait there
// would hold process.exit() for the whole timeout. This thread is never joined; at exit the
// library's own exit handler stores what is left, as it does for any exit.
void settleFlush(napi_env env, const Item& item) {
    const char* name = "notConfigured";
    switch (item.result) {
        case NIMBREL_FLUSH_DELIVERED:
            name = "delivered";
            break;
        case NIMBREL_FLUSH_STORED:
            name = "stored";
            break;
        case NIMBREL_FLUSH_TIMED_OUT:
            name = "timedOut";
            break;
        default:
            break;
    }
    Napi::HandleScope scope(env);
    napi_resolve_deferred(env, item.flushed, Napi::String::New(env, name));
    keepAlive(Napi::Env(env), false);
}

Napi::Value Flush(const Napi::CallbackInfo& info, bool shutdown) {
    checkEnvironment(info);
    Napi::Env env = info.Env();
    if (!info[0].IsNumber()) {
        throw Napi::TypeError::New(env, "timeoutMs must be a number");
    }
    const int64_t timeoutMs = info[0].As<Napi::Number>().Int64Value();
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
    // Held until settled, so that a program awaiting it does not end first; the lines written
    // meanwhile still reach the handler.
    keepAlive(env, true);
    try {
        std::thread([deferred, timeoutMs, shutdown] {
            auto item = std::make_unique<Item>();
            item->result = shutdown ? nimbrel_shutdown(timeoutMs) : nimbrel_flush(timeoutMs);
            item->flushed = deferred;
            handOver(item);  // refused once Node has gone: the promise goes with it
        }).detach();
    } catch (const std::system_error& error) {
        keepAlive(env, false);
        napi_reject_deferred(
            env, deferred, Napi::Error::New(env, std::string("nimbrel: ") + error.what()).Value());
    }
    return Napi::Value(env, promise);
}

// ---- Desktop apps ---------------------------------------------------------------------------

Napi::Value ForwardToRunningInstance(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    std::string url = stringArgument(info, 0, "url");
    Running scope(info.Env());
    return Napi::Boolean::New(info.Env(),
                              nimbrel_forward_to_running_instance(url.data(), url.size()) != 0);
}

// nimbrel_register_url_scheme's or nimbrel_unregister_url_scheme's result for the registration
// index.js checked the shape of: 0, a NIMBREL_REGISTRATION_* value, or -errno.
Napi::Value Registration(const Napi::CallbackInfo& info, bool add) {
    checkEnvironment(info);
    Napi::Env env = info.Env();
    if (!info[0].IsObject()) {
        throw Napi::TypeError::New(env, "the registration must be an object");
    }
    Napi::Object options = info[0].As<Napi::Object>();
    std::string scheme, applicationName, desktopEntryId;
    optionalString(options.Get("scheme"), "scheme", scheme);
    optionalString(options.Get("applicationName"), "applicationName", applicationName);
    const bool withId =
        optionalString(options.Get("desktopEntryId"), "desktopEntryId", desktopEntryId);
    Napi::Value commandValue = options.Get("command");
    if (!commandValue.IsArray()) {
        throw Napi::TypeError::New(env, "command must be an array of strings");
    }
    Napi::Array command = commandValue.As<Napi::Array>();
    std::vector<std::string> arguments;
    for (uint32_t i = 0; i < command.Length(); ++i) {
        Napi::Value argument = command.Get(i);
        if (!argument.IsString()) {
            throw Napi::TypeError::New(env, "command must be an array of strings");
        }
        arguments.push_back(argument.As<Napi::String>().Utf8Value());
        if (arguments.back().find('\0') != std::string::npos) {
            // C would end the argument at the NUL: refused as a control character is.
            return Napi::Number::New(env, NIMBREL_REGISTRATION_INVALID_COMMAND);
        }
    }
    std::vector<const char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    nimbrel_url_scheme_registration registration{};
    registration.struct_size = sizeof registration;
    registration.scheme = scheme.data();
    registration.scheme_length = scheme.size();
    registration.application_name = applicationName.data();
    registration.application_name_length = applicationName.size();
    registration.command = argv.data();
    registration.command_count = argv.size();
    if (withId) {
        registration.desktop_entry_id = desktopEntryId.data();
        registration.desktop_entry_id_length = desktopEntryId.size();
    }
    Running scope(env);
    return Napi::Number::New(env, add ? nimbrel_register_url_scheme(&registration)
                                      : nimbrel_unregister_url_scheme(&registration));
}

Napi::Value Version(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), nimbrel_version());
}

Napi::Value SetErrorReporter(const Napi::CallbackInfo& info) {
    checkEnvironment(info);
    if (!info[0].IsFunction()) {
        throw Napi::TypeError::New(info.Env(), "the reporter must be a function");
    }
    binding().reportError = Napi::Persistent(info[0].As<Napi::Function>());
    return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    Binding& b = binding();
    // Under the lock: two threads may load the addon at once, and only the first one owns it.
    std::unique_lock<std::mutex> lock(b.mutex);
    if (b.env.load() == nullptr) {
        napi_threadsafe_function tsfn = nullptr;
        napi_value name = Napi::String::New(env, "nimbrel");
        // Unlimited queue: the library's threads never wait for the JavaScript thread.
        NAPI_THROW_IF_FAILED(
            env,
            napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, finalized,
                                            nullptr, callJs, &tsfn),
            exports);
        // Not held until something is pending (settleHold).
        napi_unref_threadsafe_function(env, tsfn);
        b.tsfn = tsfn;
        b.env.store(env, std::memory_order_release);
    }
    lock.unlock();
    auto add = [&](const char* name, Napi::Function::Callback fn) {
        exports.Set(name, Napi::Function::New(env, fn, name));
    };
    add("describeHost", DescribeHost);
    add("configure", Configure);
    add("onDeepLink", OnDeepLink);
    add("onDeferredDeepLink", OnDeferredDeepLink);
    add("handleURL", HandleURL);
    add("handleUniversalLink", HandleUniversalLink);
    add("track", Track);
    add("setTrackingEnabled", SetTrackingEnabled);
    add("applicationDidEnterBackground", ApplicationDidEnterBackground);
    add("createLink", CreateLink);
    add("flush", [](const Napi::CallbackInfo& info) { return Flush(info, false); });
    add("shutdown", [](const Napi::CallbackInfo& info) { return Flush(info, true); });
    add("version", Version);
    add("forwardToRunningInstance", ForwardToRunningInstance);
    add("registerURLScheme",
        [](const Napi::CallbackInfo& info) { return Registration(info, true); });
    add("unregisterURLScheme",
        [](const Napi::CallbackInfo& info) { return Registration(info, false); });
    add("setErrorReporter", SetErrorReporter);
    return exports;
}

}  // namespace

NODE_API_MODULE(nimbrel, Init)
