// Fuzz harness: the whole request handling in process, with the CGI
// environment, the length text, the body and the device results all taken
// from the input. After each input it checks what a client and the device
// rely on; any broken rule aborts.
//
// Input layout:
//   byte 0      bits 0-1: REQUEST_METHOD is POST, unset, GET or "post";
//               bit 2: CONTENT_LENGTH unset; bit 3: an explicit
//               CONTENT_LENGTH text follows, up to the first newline
//               (otherwise it is the body's length)
//   bytes 1-4   result of the find call, little endian
//   bytes 5-8   result of the stop call
//   the rest    [length text, newline,] the body, on standard input
//
// Built with libFuzzer, or with VORLUNE_FUZZ_REPLAY as a program that runs
// the files (or folders of files) named on its command line.
#include "cgi/request.h"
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

namespace {

int32_t find_result = 0;
int32_t stop_result = 0;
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

int32_t read_le32(const uint8_t *bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return static_cast<int32_t>(value);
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

// Checks one response; the exit status, the device calls and whether the
// request was a POST must agree with what it says.
void check_response(const std::string &out, int status, bool post) {
    require(out.compare(0, header.size(), header) == 0, "starts with the CGI header", out);
    const std::string body = out.substr(header.size());
    if (body == fallback) {
        require(status == 0 || status == 1, "exit status 0 or 1 with the fallback", out);
        require(device_calls <= 1, "at most one device call", out);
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
    } else {
        require(status == 0, "exit status 0 with a success document", out);
        require(post, "only a POST succeeds", out);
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

}  // namespace

extern "C" int32_t com_quembra_Vorlune_Find(int32_t duration) {
    ++device_calls;
    last_call = "find";
    if (duration < 0 || duration > 3600) {
        std::fprintf(stderr, "find called with duration %d\n", duration);
        std::abort();
    }
    return find_result;
}

extern "C" int32_t com_quembra_Vorlune_Stop(void) {
    ++device_calls;
    last_call = "stop";
    return stop_result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t fixed[9] = {};
    std::memcpy(fixed, data, size < sizeof fixed ? size : sizeof fixed);
    const uint8_t *rest = data + (size < sizeof fixed ? size : sizeof fixed);
    size_t rest_size = size < sizeof fixed ? 0 : size - sizeof fixed;

    static const char *const methods[] = {"POST", nullptr, "GET", "post"};
    const char *method = methods[fixed[0] & 3];
    if (method != nullptr) {
        setenv("REQUEST_METHOD", method, 1);
    } else {
        unsetenv("REQUEST_METHOD");
    }
    std::string length_text;
    if (fixed[0] & 8) {
        const void *newline = std::memchr(rest, '\n', rest_size);
        const size_t n = newline ? static_cast<size_t>(static_cast<const uint8_t *>(newline) - rest)
                                 : rest_size;
        length_text.assign(reinterpret_cast<const char *>(rest), n);
        rest += newline ? n + 1 : n;
        rest_size -= newline ? n + 1 : n;
    } else {
        length_text = std::to_string(rest_size);
    }
    if (fixed[0] & 4) {
        unsetenv("CONTENT_LENGTH");
    } else {
        setenv("CONTENT_LENGTH", length_text.c_str(), 1);
    }
    find_result = read_le32(fixed + 1);
    stop_result = read_le32(fixed + 5);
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
    check_response(out, status, method != nullptr && std::strcmp(method, "POST") == 0);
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
