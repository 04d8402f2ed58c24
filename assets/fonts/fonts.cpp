// The fonts live in this library's compiled-in resources; it has no code of its own.
namespace kivo {
extern const int kEmbeddedFontCount;
const int kEmbeddedFontCount = 11;
}  // namespace kivo
