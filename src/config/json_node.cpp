#include "config/json_node.hpp"

namespace config::json {

static_assert(sizeof(Node) == 40, "a node stays small: trees of large texts are made of them");

const std::string Node::kNoText;
const std::vector<Node> Node::kNoItems;
const std::vector<Member> Node::kNoMembers;

Node::Node(const Node& other) { copy_from(other); }

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Node::release() {
  switch (held_) {
    case Held::Text: delete static_cast<std::string*>(heap_); break;
    case Held::Items: delete static_cast<std::vector<Node>*>(heap_); break;
    case Held::Members: delete static_cast<std::vector<Member>*>(heap_); break;
    case Held::Nothing: break;
  }
  held_ = Held::Nothing;
  heap_ = nullptr;
}

void Node::copy_from(const Node& other) {
  copy_scalars(other);
  switch (other.held_) {
    case Held::Text: heap_ = new std::string(other.text()); break;
    case Held::Items: heap_ = new std::vector<Node>(other.items()); break;
    case Held::Members: heap_ = new std::vector<Member>(other.members()); break;
    case Held::Nothing: heap_ = nullptr; break;
  }
  held_ = other.held_;
}

std::string& Node::mutable_text() {
  if (held_ != Held::Text) {
    release();
    heap_ = new std::string();
    held_ = Held::Text;
  }
  return *static_cast<std::string*>(heap_);
}

std::vector<Node>& Node::mutable_items() {
  if (held_ != Held::Items) {
    release();
    heap_ = new std::vector<Node>();
    held_ = Held::Items;
  }
  return *static_cast<std::vector<Node>*>(heap_);
}

std::vector<Member>& Node::mutable_members() {
  if (held_ != Held::Members) {
    release();
    heap_ = new std::vector<Member>();
    held_ = Held::Members;
  }
  return *static_cast<std::vector<Member>*>(heap_);
}

Node& Node::add(std::string key, Node value) {
  auto& list = mutable_members();
  list.push_back(Member{std::move(key), std::move(value), 0, 0});
  return list.back().value;
}

const Node* Node::find(std::string_view key) const {
  for (const auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace config::json
