#pragma once

#include <string>

namespace quillon::test {

struct HttpReply {
    int status = 0;  // 0: no answer (connection refused or failed)
    std::string body;
    std::string contentType;
    long long contentLength = -1;
};

// One request over a fresh client session (libsoup), waiting for the answer.
HttpReply fetch(const std::string& method, const std::string& url);

}  // namespace quillon::test
