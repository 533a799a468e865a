// libOrlith's version, so that the library has a symbol of its own before
// its classes arrive.
namespace orlith {
const char* version() { return "1.0.0"; }
}  // namespace orlith
