// Union-find with union by rank and path halving.
#include <kavro/union_find.h>

extern "C" {

struct uf_node *uf_find(struct uf_node *node)
{
	struct uf_node *parent;

	// Each visited node is moved up to its grandparent: the path halves
	// on every find, which with union by rank keeps finds near-constant.
	while (node->parent != node) {
		parent = node->parent;
		node->parent = parent->parent;
		node = parent;
	}
	return node;
}

void uf_union(struct uf_node *node1, struct uf_node *node2)
{
	struct uf_node *root1 = uf_find(node1);
	struct uf_node *root2 = uf_find(node2);

	if (root1 == root2)
		return;

	if (root1->rank < root2->rank) {
		root1->parent = root2;
	} else {
		root2->parent = root1;
		if (root1->rank == root2->rank)
			root1->rank++;
	}
}

} // extern "C"
