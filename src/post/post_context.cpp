#include "post/post_context.hpp"

using recording::AppHandle;

namespace post {

PostHandle make_post_app(AppHandle app, platform::Desktop desktop, Collaborators parts,
                         std::shared_ptr<const ai::corrector::Corrector> corrector) {
  auto made = std::make_shared<PostApp>();
  made->app = std::move(app);
  made->desktop = std::move(desktop);
  made->parts = std::move(parts);
  made->corrector = std::move(corrector);
  return made;
}


}  // namespace post
