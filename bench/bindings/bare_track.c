/* Benchmark only, never shipped: the least a Node-API function does to hand the same strings to
 * nimbrel_track() that the nimbrel package's track(name, data) hands it. It takes the name and
 * the data object's own enumerable members (strings only, as the benchmark gives them) into one
 * buffer on the stack, with no checks, and calls the library. node_track.js measures the
 * package's track against it in one process. No other form measured faster: the names through
 * napi_get_property_names, or the addon built with -O3, cost the same within the noise. */
#include <node_api.h>
#include <stddef.h>

#include <nimbrel/nimbrel.h>

enum { kText = 4096, kPairs = 64 };

/* Copies the string into text at *used; returns its length. */
static size_t take(napi_env env, napi_value value, char* text, size_t* used) {
    size_t length = 0;
    napi_get_value_string_utf8(env, value, text + *used, kText - *used, &length);
    *used += length;
    return length;
}

static napi_value track(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2];
    char text[kText];
    nimbrel_key_value pairs[kPairs];
    size_t used = 0;
    size_t count = 0;
    napi_valuetype type = napi_undefined;
    napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
    size_t name_length = take(env, argv[0], text, &used);
    if (argc > 1) {
        napi_typeof(env, argv[1], &type);
    }
    if (type == napi_object) {
        napi_value keys;
        uint32_t n = 0;
        napi_get_all_property_names(env, argv[1], napi_key_own_only,
                                    napi_key_enumerable | napi_key_skip_symbols,
                                    napi_key_numbers_to_strings, &keys);
        napi_get_array_length(env, keys, &n);
        for (uint32_t i = 0; i < n && i < kPairs; ++i) {
            napi_value key;
            napi_value value;
            napi_get_element(env, keys, i, &key);
            napi_get_property(env, argv[1], key, &value);
            pairs[count].key = text + used;
            pairs[count].key_length = take(env, key, text, &used);
            pairs[count].value = text + used;
            pairs[count].value_length = take(env, value, text, &used);
            ++count;
        }
    }
    nimbrel_track(text, name_length, type == napi_object ? pairs : NULL, count);
    return NULL;
}

NAPI_MODULE_INIT(/* napi_env env, napi_value exports */) {
    napi_value function;
    napi_create_function(env, "track", NAPI_AUTO_LENGTH, track, NULL, &function);
    napi_set_named_property(env, exports, "track", function);
    return exports;
}
