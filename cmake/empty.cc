// Placeholder so that a folder without sources still forms a library.
namespace {
[[maybe_unused]] int pxk_empty_library_anchor = 0;
}
