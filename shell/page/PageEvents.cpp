/*
 * Fires the load-complete event by evaluating script that dispatches a bubbling, non-cancelable
 * DOM event with empty data.
 */
#include "shell/page/PageEvents.h"

#include "shell/page/WebViewHandle.h"

namespace quillon {

void PageEvents::loadComplete(const WebViewHandle& webView) {
    webView.evaluate(
        "var e = document.createEvent('Events'); e.initEvent('Tessiro.load.complete', true, false);  e.data={}; "
        "document.dispatchEvent(e);");
}

}  // namespace quillon
