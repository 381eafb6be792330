#include "kesu/state/state_ids.h"

#include "kesu/richtext/richtext_tree.h"
#include "util/overload.h"

namespace kesu {

namespace {

using brenvik::Overload;

// Checks ids one at a time and keeps the first one found beyond the history.
class Bounds {
 public:
  Bounds(const VersionVector& vv, Lamport lamport_end) : vv_(vv), lamport_end_(lamport_end) {}

  // `atoms` consecutive ops from `id` on (a text run covers one op per code
  // point).
  void op(PeerID peer, Counter counter, Lamport lamport, uint32_t atoms = 1) {
    if (found_) return;
    const int64_t end = int64_t(counter) + atoms;
    if (counter < 0 || end > int64_t(vv_.get(peer)) ||
        uint64_t(lamport) + atoms > uint64_t(lamport_end_))
      found_ = ID{peer, counter}.to_string();
  }
  void op(const IdFull& id, uint32_t atoms = 1) { op(id.peer, id.counter, id.lamport, atoms); }
  // An op known by (peer, Lamport) only.
  void op(const IdLp& id) {
    if (found_) return;
    if (vv_.get(id.peer) <= 0 || id.lamport >= lamport_end_) found_ = id.to_string();
  }
  void child(const ContainerID& c) {
    if (found_) return;
    const auto* n = c.as_normal();
    if (n && (n->counter < 0 || n->counter >= vv_.get(n->peer))) found_ = c.to_string();
  }
  std::optional<std::string> take() { return std::move(found_); }

 private:
  const VersionVector& vv_;
  Lamport lamport_end_;
  std::optional<std::string> found_;
};

}  // namespace

std::optional<std::string> id_beyond_history(const ContainerState& s, const VersionVector& vv,
                                             Lamport lamport_end) {
  Bounds b(vv, lamport_end);
  std::visit(Overload{[&](const ListState& x) {
                        x.for_each([&](const KesuValue&, const IdFull& id) { b.op(id); });
                      },
                      [&](const MovableListState& x) {
                        for (const auto& item : x.tree()) {
                          b.op(item.id);
                          if (!item.pointed_by) continue;
                          b.op(*item.pointed_by);
                          if (const MovableListElement* e = x.element(*item.pointed_by))
                            b.op(e->value_id);
                        }
                      },
                      [&](const MapState& x) {
                        x.for_each_sorted([&](const InternalString&, const MapValue& v) {
                          b.op(IdLp{v.lamport, v.peer});
                        });
                      },
                      [&](const TextState& x) {
                        x.for_each_element([&](const RichtextStateChunk& e) {
                          if (e.is_text()) {
                            b.op(e.as_text().id, e.as_text().unicode_len);
                            return;
                          }
                          const StyleAnchor& a = e.as_anchor();
                          const StyleOp& st = *a.style;
                          // The end anchor stands for the op after the start.
                          const bool end = a.anchor_type == AnchorType::End;
                          b.op(st.peer, Counter(int64_t(st.cnt) + (end ? 1 : 0)),
                               Lamport(uint64_t(st.lamport) + (end ? 1 : 0)));
                        });
                      },
                      [&](const TreeState& x) {
                        // A node's id is whatever its moves name (a move
                        // may name any node): only the moves are ops.
                        for (const auto& [id, rec] : x.nodes()) b.op(rec.last_move_op);
                      },
                      [](const CounterState&) {}, [](const UnknownState&) {}},
             s);
  // A tree's children are its nodes' metadata maps, named by the nodes.
  if (!std::holds_alternative<TreeState>(s))
    for (const ContainerID& c : state_children(s)) b.child(c);
  return b.take();
}

}  // namespace kesu
