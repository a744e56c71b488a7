/* A program of the tests' device, built for its glibc: it stands in for the device's own
 * dynamic programs (Debian's armel ones all need glibc 2.34 or later), and, like true,
 * does nothing and succeeds. make try tells from the device's loader alone what it did. */
int main(void) { return 0; }
