# Both forms through the real primitives: the state calls, odd files and
# lines, boundary lengths, and what a scan that fails leaves in the state.
# A reader that goes round a line for ever fails, not hangs.
servdb_add_test(forms_test LIBRARIES servdb_compile PROPERTIES TIMEOUT 120)
