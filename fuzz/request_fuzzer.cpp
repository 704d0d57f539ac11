// SPDX-License-Identifier: MIT
// Fuzz harness: the whole request handling in process, with the CGI
// environment, the length text, the body and the device results all taken
// from the input. After each input it checks what a client and the device
// rely on; any broken rule aborts.
//
// Input layout:
//   byte 0      bits 0-1: REQUEST_METHOD is POST, unset, GET or "post";
//               bit 2: CONTENT_LENGTH unset; bit 3: an explicit
//               CONTENT_LENGTH text follows (otherwise it is the body's
//               length); bits 4, 5, 6: an HTTP_SEC_FETCH_SITE, HTTP_ORIGIN,
//               HTTP_HOST text follows. Each text runs up to a newline, in
//               the order of the bits; bit 7: HTTPS is "on".
//   byte 1      N: the device results that follow, for the first N calls of
//               tests/doubles/device_calls.h in its order (for every call
//               when N is their number or more); the calls without one
//               return 0
//   then        those results, each of its call's type, little endian
//   the rest    [texts, each with its newline,] the body, on standard input
// The input ends anywhere: what it leaves out is 0 or empty.
//
// Built with libFuzzer, or with VORLUNE_FUZZ_REPLAY as a program that runs
// the files (or folders of files) named on its command line.
#include "api/messages.h"
#include "cgi/request.h"
#include "device_calls.h"
#include "vorlune.h"

#include <jansson.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// What the device's calls return, one member for each.
struct device_results {
#define RESULT_MEMBER(name, type) type name;
    DEVICE_CALLS(RESULT_MEMBER)
#undef RESULT_MEMBER
};
device_results results{};
int device_calls = 0;
std::string last_call;

const std::string header = "Content-Type: application/json;charset=utf8\n\n";
const std::string fallback =
    "{  \"apiVersion\": \"1.1\",  \"error\": {    \"code\": 1100,    \"message\": "
    "\"Fatal Internal Error: Failed to generate specific error message \"  }}";

[[noreturn]] void broken(const char *rule, const std::string &out) {
    std::fprintf(stderr, "broken rule: %s\noutput: %s\n", rule, out.c_str());
    std::abort();
}

void require(bool holds, const char *rule, const std::string &out) {
    if (!holds) {
        broken(rule, out);
    }
}

// Takes an integer of type T off the input, little endian; bytes past the
// input's end are 0.
template <typename T>
T take_integer(const uint8_t **rest, size_t *rest_size) {
    using bits = std::make_unsigned_t<T>;
    const size_t n = *rest_size < sizeof(T) ? *rest_size : sizeof(T);
    bits value = 0;
    for (size_t i = n; i-- > 0;) {
        value = static_cast<bits>(static_cast<bits>(value << 8) | (*rest)[i]);
    }
    *rest += n;
    *rest_size -= n;
    return static_cast<T>(value);
}

int capture_file(const char *name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    return fd;
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return bytes;
}

bool has_members(json_t *object, std::initializer_list<const char *> names) {
    if (!json_is_object(object) || json_object_size(object) != names.size()) {
        return false;
    }
    const char *key;
    json_t *value;
    auto expected = names.begin();
    json_object_foreach(object, key, value) {
        if (std::strcmp(key, *expected++) != 0) {
            return false;
        }
    }
    return true;
}

bool is_string(json_t *value, const char *text) {
    return json_is_string(value) && std::strcmp(json_string_value(value), text) == 0;
}

// What the input made of the request, as far as the checks need it.
struct request_kind {
    bool post;
    bool marked;      // a Sec-Fetch-Site or an Origin was sent
    bool cross_site;  // a Sec-Fetch-Site other than same-origin and none
};

// Checks one response; the exit status, the device calls and the kind of
// request must agree with what it says.
void check_response(const std::string &out, int status, const request_kind &kind) {
    const bool post = kind.post;
    require(out.compare(0, header.size(), header) == 0, "starts with the CGI header", out);
    const std::string body = out.substr(header.size());
    if (body == fallback) {
        require(status == 0 || status == 1, "exit status 0 or 1 with the fallback", out);
        require(device_calls <= 1, "at most one device call", out);
        require(!kind.cross_site || device_calls == 0, "a request from another site reaches no device", out);
        return;
    }
    require(!body.empty() && body.back() == '\n' && body.find('\n') == body.size() - 1,
            "one document on one line", out);
    json_error_t error;
    json_t *document = json_loads(body.c_str(), 0, &error);
    require(document != nullptr, "the document is valid JSON", out);
    json_t *error_member = json_object_get(document, "error");
    if (error_member != nullptr) {
        require(has_members(document, {"apiVersion", "error"}) &&
                    is_string(json_object_get(document, "apiVersion"), "1.1") &&
                    has_members(error_member, {"code", "message"}) &&
                    json_is_integer(json_object_get(error_member, "code")) &&
                    json_is_string(json_object_get(error_member, "message")),
                "an error document has its shape", out);
        require(status == 1, "exit status 1 with an error document", out);
        const json_int_t code = json_integer_value(json_object_get(error_member, "code"));
        const char *message = json_string_value(json_object_get(error_member, "message"));
        const bool from_device =
            code == 2201 ||
            (code == 1100 && (std::strncmp(message, "Internal error, failed execute '", 32) == 0 ||
                              std::strcmp(message, "Internal error creating response for 'find'") == 0 ||
                              std::strcmp(message, "Internal error creating response for 'stop'") == 0));
        require(device_calls == (from_device ? 1 : 0), "a refused request reaches no device", out);
        require(post || (code == 2200 && device_calls == 0), "only a POST gets past the first gate", out);
        const bool cross_origin_refusal =
            code == 2200 && std::strcmp(message, "Cross-origin request refused") == 0;
        require(!cross_origin_refusal || kind.marked, "only a browser's request is cross-origin", out);
        require(!(post && kind.cross_site) || cross_origin_refusal,
                "a POST from another site is refused as cross-origin", out);
    } else {
        require(status == 0, "exit status 0 with a success document", out);
        require(post, "only a POST succeeds", out);
        require(!kind.cross_site, "a request from another site does not succeed", out);
        json_t *method = json_object_get(document, "method");
        const bool has_context = json_is_string(json_object_get(document, "context"));
        if (is_string(method, "getSupportedVersions")) {
            require(has_context ? has_members(document, {"method", "data", "context"})
                                : has_members(document, {"method", "data"}),
                    "getSupportedVersions has its members in order", out);
            require(device_calls == 0, "getSupportedVersions calls no device", out);
        } else {
            require(is_string(method, "find") || is_string(method, "stop"), "a known method", out);
            require(has_context ? has_members(document, {"apiVersion", "method", "data", "context"})
                                : has_members(document, {"apiVersion", "method", "data"}),
                    "find and stop have their members in order", out);
            require(is_string(json_object_get(document, "apiVersion"), "1.1"), "apiVersion 1.1", out);
            require(device_calls == 1 && last_call == json_string_value(method),
                    "exactly one call of the method's own", out);
        }
    }
    json_decref(document);
}

int stdout_capture = -1;
int stderr_capture = -1;

// A CGI variable set from the input. glibc's setenv keeps every text it is
// given until the process ends, which over millions of inputs fills the
// fuzzer's memory; each variable has one buffer instead, put into the
// environment by putenv and rewritten in place. Longer texts are cut.
class variable_slot {
public:
    explicit variable_slot(const char *name) : name_(name), name_length_(std::strlen(name)) {
        std::memcpy(entry_, name, name_length_);
        entry_[name_length_] = '=';
    }
    variable_slot(const variable_slot &) = delete;
    variable_slot &operator=(const variable_slot &) = delete;

    void set(const char *value, size_t length) {
        const size_t room = sizeof entry_ - name_length_ - 2;
        length = length < room ? length : room;
        std::memcpy(entry_ + name_length_ + 1, value, length);
        entry_[name_length_ + 1 + length] = '\0';
        if (!present_) {
            putenv(entry_);
            present_ = true;
        }
    }

    void unset() {
        unsetenv(name_);
        present_ = false;
    }

private:
    const char *name_;
    size_t name_length_;
    bool present_ = false;
    char entry_[16384];
};

variable_slot request_method_slot("REQUEST_METHOD");
variable_slot content_length_slot("CONTENT_LENGTH");
variable_slot fetch_site_slot("HTTP_SEC_FETCH_SITE");
variable_slot origin_slot("HTTP_ORIGIN");
variable_slot host_slot("HTTP_HOST");
variable_slot https_slot("HTTPS");

// Takes the text up to the next newline (or the end) off the input.
std::string take_line(const uint8_t **rest, size_t *rest_size) {
    const void *newline = std::memchr(*rest, '\n', *rest_size);
    const size_t n =
        newline ? static_cast<size_t>(static_cast<const uint8_t *>(newline) - *rest) : *rest_size;
    std::string text(reinterpret_cast<const char *>(*rest), n);
    *rest += newline ? n + 1 : n;
    *rest_size -= newline ? n + 1 : n;
    return text;
}

// Sets the slot from the next line of the input when the bit says so.
// Returns whether it did.
bool variable_from_input(variable_slot &slot, bool given, const uint8_t **rest,
                         size_t *rest_size, std::string *text) {
    if (!given) {
        slot.unset();
        return false;
    }
    *text = take_line(rest, rest_size);
    slot.set(text->data(), text->size());
    return true;
}

}  // namespace

extern "C" int32_t com_quembra_Vorlune_Find(int32_t duration) {
    ++device_calls;
    last_call = "find";
    if (duration < 0 || duration > max_duration) {
        std::fprintf(stderr, "find called with duration %d\n", duration);
        std::abort();
    }
    return results.find;
}

extern "C" int32_t com_quembra_Vorlune_Stop(void) {
    ++device_calls;
    last_call = "stop";
    return results.stop;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *rest = data;
    size_t rest_size = size;
    const auto flags = take_integer<uint8_t>(&rest, &rest_size);
    int given = take_integer<uint8_t>(&rest, &rest_size);
#define TAKE_RESULT(name, type) \
    results.name = given-- > 0 ? take_integer<type>(&rest, &rest_size) : type{};
    DEVICE_CALLS(TAKE_RESULT)
#undef TAKE_RESULT

    static const char *const methods[] = {"POST", nullptr, "GET", "post"};
    const char *method = methods[flags & 3];
    if (method != nullptr) {
        request_method_slot.set(method, std::strlen(method));
    } else {
        request_method_slot.unset();
    }
    std::string length_text;
    if (flags & 8) {
        length_text = take_line(&rest, &rest_size);
    }
    std::string fetch_site;
    std::string origin;
    std::string host;
    const bool has_fetch_site =
        variable_from_input(fetch_site_slot, (flags & 16) != 0, &rest, &rest_size, &fetch_site);
    const bool has_origin =
        variable_from_input(origin_slot, (flags & 32) != 0, &rest, &rest_size, &origin);
    variable_from_input(host_slot, (flags & 64) != 0, &rest, &rest_size, &host);
    if (flags & 128) {
        https_slot.set("on", 2);
    } else {
        https_slot.unset();
    }
    if (!(flags & 8)) {
        length_text = std::to_string(rest_size);
    }
    if (flags & 4) {
        content_length_slot.unset();
    } else {
        content_length_slot.set(length_text.data(), length_text.size());
    }
    // getenv sees a text up to its first NUL, as the program does.
    const char *site = has_fetch_site ? fetch_site.c_str() : nullptr;
    request_kind kind;
    kind.post = method != nullptr && std::strcmp(method, "POST") == 0;
    kind.marked = has_fetch_site || has_origin;
    kind.cross_site = site != nullptr && std::strcmp(site, "same-origin") != 0 &&
                      std::strcmp(site, "none") != 0;
    device_calls = 0;
    last_call.clear();

    // The body on standard input, through a pipe large enough to hold it.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    const size_t capacity = static_cast<size_t>(fcntl(pipe_fds[1], F_GETPIPE_SZ));
    if (rest_size > capacity) {
        rest_size = capacity;
    }
    if (rest_size > 0 && write(pipe_fds[1], rest, rest_size) != static_cast<ssize_t>(rest_size)) {
        std::abort();
    }
    close(pipe_fds[1]);
    dup2(pipe_fds[0], STDIN_FILENO);
    close(pipe_fds[0]);

    // The captures are emptied and rewound: their offsets are shared with
    // the standard streams while these point at them.
    if (ftruncate(stdout_capture, 0) != 0 || ftruncate(stderr_capture, 0) != 0 ||
        lseek(stdout_capture, 0, SEEK_SET) != 0 || lseek(stderr_capture, 0, SEEK_SET) != 0) {
        std::abort();
    }
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int saved_stderr = dup(STDERR_FILENO);
    dup2(stdout_capture, STDOUT_FILENO);
    dup2(stderr_capture, STDERR_FILENO);

    const int status = handle_request();

    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stdout);
    close(saved_stderr);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(devnull, STDIN_FILENO);
    close(devnull);

    const std::string out = read_all(stdout_capture);
    require(read_all(stderr_capture).empty(), "nothing on standard error", out);
    check_response(out, status, kind);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stdout_capture = capture_file("stdout");
    stderr_capture = capture_file("stderr");
    return 0;
}

#ifdef VORLUNE_FUZZ_REPLAY
#include <dirent.h>
#include <sys/stat.h>

#include <vector>

namespace {

int replay_file(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        data.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(file);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    int failures = 0;
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat info;
        if (stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode)) {
            DIR *dir = opendir(argv[i]);
            while (dirent *entry = dir ? readdir(dir) : nullptr) {
                if (entry->d_name[0] != '.') {
                    failures += replay_file(std::string(argv[i]) + "/" + entry->d_name);
                    ++inputs;
                }
            }
            if (dir) {
                closedir(dir);
            }
        } else {
            failures += replay_file(argv[i]);
            ++inputs;
        }
    }
    std::printf("%d passed, %d failed\n", inputs - failures, failures);
    return failures != 0 || inputs == 0;
}
#endif
