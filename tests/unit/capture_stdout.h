// SPDX-License-Identifier: MIT
// Runs a piece of code with standard output sent to a temporary file and
// returns the exact bytes it wrote.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

std::string capture_stdout(const std::function<void()> &write);

// While one of these lives, Jansson's allocations succeed `allowed` times
// and fail from then on; `made()` counts the ones that succeeded.
struct failing_json_allocations {
    explicit failing_json_allocations(size_t allowed = 0);
    ~failing_json_allocations();
    size_t made() const;
};
