#pragma once

namespace quillon {

class WebViewHandle;

// The shell's own page events that the page process fires.
struct PageEvents {
    // "Tessiro.load.complete" on the main frame's document: a frame finished loading.
    static void loadComplete(const WebViewHandle& webView);
};

}  // namespace quillon
