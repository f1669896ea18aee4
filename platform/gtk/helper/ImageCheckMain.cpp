// lib/quillon-image-check FILE: exits 0 when gdk-pixbuf reads FILE as an
// image, 1 when it does not, 2 when not given one file (see ImageCheck.h).
#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return gdk_pixbuf_get_file_info(argv[1], nullptr, nullptr) ? 0 : 1;
}
