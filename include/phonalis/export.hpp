#pragma once

// Marks the classes that the shared object exports. The library and the Python
// module are one object; the module is compiled with hidden visibility, so every
// public class carries this attribute explicitly.
#define PHONALIS_API __attribute__((visibility("default")))
