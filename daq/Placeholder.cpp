// libVantor's sources arrive one per class; this keeps the library buildable
// until the first of them. Remove it when another source exists here.
namespace vantor_placeholder {
int unused() { return 0; }
}  // namespace vantor_placeholder
