/*
 * Sends one HTTP request synchronously through a fresh libsoup session with a 10-second timeout
 * and no proxy resolver, then copies the status, body, content type and length into an HttpReply.
 * If the request cannot be built or sent, the reply keeps its defaults, so the status stays 0.
 */
#include "HttpClient.h"

#include <libsoup/soup.h>

namespace quillon::test {

HttpReply fetch(const std::string& method, const std::string& url) {
    HttpReply reply;
    SoupSession* session = soup_session_new();
    soup_session_set_timeout(session, 10);
    // Straight to the address: no proxy of the environment in between.
    soup_session_set_proxy_resolver(session, nullptr);
    SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
    // soup_message_new gives null when the URL cannot be parsed.
    if (!message) {
        g_object_unref(session);
        return reply;
    }
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
    if (body) {
        reply.status = static_cast<int>(soup_message_get_status(message));
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        // An empty body may come back with a null data pointer, so an empty string is assigned
        // instead.
        reply.body.assign(data ? data : "", size);
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) reply.contentType = type;
        reply.contentLength = static_cast<long long>(soup_message_headers_get_content_length(headers));
        g_bytes_unref(body);
    } else {
        // The error is only freed, so any failed send looks to callers the same as a refused
        // connection.
        g_error_free(error);
    }
    g_object_unref(message);
    g_object_unref(session);
    return reply;
}

}  // namespace quillon::test
