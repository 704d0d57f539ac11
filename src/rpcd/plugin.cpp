// SPDX-License-Identifier: MIT
// rpcd runs an exec plugin as `PROGRAM list` once when it starts, and as
// `PROGRAM call METHOD` for each call, writing the call's arguments to
// standard input and closing it. It ignores the exit status and standard
// error, and answers the caller with the object read from standard output:
// no output becomes "No data", anything but one object "Invalid argument".
// Its answer is the document alone, without the CGI header.
#include "rpcd/plugin.h"

#include "api/messages.h"
#include "api/output.h"
#include "methods/dispatch.h"
#include "methods/method_table.h"
#include "owned.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The member rpcd adds to the arguments of a call that came through a
// session (uhttpd's /ubus): the caller's session id, never the API's.
constexpr char session_member[] = "ubus_rpc_session";

// The arguments' signatures rpcd reads from `list`: a string, and a 32-bit
// integer.
constexpr char string_signature[] = "string";
constexpr int integer_signature = 32;
// Room for the list of every method and its arguments.
constexpr size_t list_size = 512;

// Standard input read to its end into a new text of at most
// max_content_length bytes. False when it cannot be read; *length counts
// every byte that came, also those past the limit, which are not kept.
bool read_arguments(text_owner *text, long *length) {
    text->reset(static_cast<char *>(std::malloc(max_content_length + 1)));
    if (!*text) {
        return false;
    }
    char *kept = text->get();
    char overflow[4096] = {};
    *length = 0;
    for (;;) {
        const bool keeping = *length < max_content_length;
        char *into = keeping ? kept + *length : overflow;
        const size_t room =
            keeping ? static_cast<size_t>(max_content_length - *length) : sizeof overflow;
        const ssize_t got = read(STDIN_FILENO, into, room);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        *length += got;
    }
    kept[*length < max_content_length ? *length : max_content_length] = '\0';
    return true;
}

// The envelope of the call: METHOD, the arguments' apiVersion, and the rest
// of the arguments as params. Arguments that are not an object are the
// envelope themselves, so that they are answered as such a body is. None
// when memory runs out.
json_t *make_envelope(json_t *arguments, const char *method) {
    if (!json_is_object(arguments)) {
        return json_incref(arguments);
    }
    json_owner envelope(json_object());
    // json_object_set_new takes the name's reference, also when it fails.
    if (!envelope ||
        json_object_set_new(envelope.get(), "method", json_string(method)) != 0) {
        return nullptr;
    }
    json_t *version = json_object_get(arguments, "apiVersion");
    if (version != nullptr) {
        if (json_object_set(envelope.get(), "apiVersion", version) != 0 ||
            json_object_del(arguments, "apiVersion") != 0) {
            return nullptr;
        }
    }
    if (json_object_set(envelope.get(), "params", arguments) != 0) {
        return nullptr;
    }
    return envelope.release();
}

int answer_call(const char *method) {
    // Destroyed in reverse order, after the answer has been written, as the
    // CGI's: the message, the request's documents, the success document.
    json_owner response;
    text_owner text;
    json_owner arguments;
    json_owner envelope;
    message_slot message;
    long length = 0;
    if (!read_arguments(&text, &length)) {
        send_error(code_internal_error, msg_failed_to_handle_query);
        return 1;
    }
    if (length > max_content_length) {
        char given[24];
        std::snprintf(given, sizeof given, "%ld", length);
        message.text =
            format_message(msg_content_too_large, given, static_cast<unsigned>(max_content_length));
        send_error(code_request_refused, message.text);
        return 1;
    }

    arguments.reset(parse_request(text.get(), &message));
    if (!arguments) {
        return 1;
    }
    // Before anything looks at the arguments: the session id is rpcd's.
    if (json_is_object(arguments.get())) {
        json_object_del(arguments.get(), session_member);
    }
    envelope.reset(make_envelope(arguments.get(), method));
    if (!envelope) {
        send_error(code_internal_error, msg_failed_to_handle_query);
        return 1;
    }
    return answer_envelope(envelope.get(), &response, &message);
}

// Each method of the table with the arguments its rules read. Nothing is
// written when the list cannot be made: rpcd then offers no object.
int answer_list() {
    const json_owner list(json_object());
    if (!list) {
        return 1;
    }
    for (const method_entry &entry : methods) {
        json_t *signature = json_object();
        if (json_object_set_new(list.get(), entry.name, signature) != 0) {
            return 1;
        }
        if (entry.api_version == version_rule::required &&
            json_object_set_new(signature, "apiVersion", json_string(string_signature)) != 0) {
            return 1;
        }
        if (entry.reads_duration &&
            json_object_set_new(signature, "duration", json_integer(integer_signature)) != 0) {
            return 1;
        }
    }
    // Into a buffer of its own: json_dumps ignores a failure to append a
    // key when memory runs out, and would write a list with a name missing.
    char text[list_size];
    const size_t length = json_dumpb(list.get(), text, sizeof text, 0);
    if (length == 0 || length >= sizeof text) {
        return 1;
    }
    text[length] = '\0';
    std::puts(text);
    return 0;
}

}  // namespace

bool is_plugin_command(int argc, char **argv) {
    if (std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) {
        return false;
    }
    return (argc == 2 && std::strcmp(argv[1], "list") == 0) ||
           (argc == 3 && std::strcmp(argv[1], "call") == 0);
}

int answer_plugin(int argc, char **argv) {
    leave_out_cgi_header();
    if (argc == 2) {
        return answer_list();
    }
    return answer_call(argv[2]);
}
