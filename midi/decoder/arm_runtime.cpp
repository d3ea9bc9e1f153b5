// Division-by-zero hooks of the ARM run-time ABI. On targets without a divide instruction the
// compiler divides through the toolchain's helpers, which call these hooks for a zero divisor;
// the toolchain's own hooks raise a signal through libc, which this library must not import.
// The library never divides by zero, so the hooks only stand in for that import: they return the
// value the helper offers as the quotient.
#if defined(__arm__)
extern "C" {
__attribute__((visibility("hidden"))) int __aeabi_idiv0(int quotient) { return quotient; }
__attribute__((visibility("hidden"))) long long __aeabi_ldiv0(long long quotient) { return quotient; }
}
#endif
