// Link-time stand-in for the C library's libdl.so.2: it only names the four
// functions under the platform's first symbol version, so that the launcher's
// imports of them are bound to libdl.so.2 at that version. Never installed or run.
extern "C" {
void dlopen() {}
void dlerror() {}
void dlsym() {}
void dlclose() {}
}
