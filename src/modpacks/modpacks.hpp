#pragma once
// What other features use of modpacks: the pack records and the helpers the
// catalogue and the pack jobs share. Each concern has its own header beside
// this one; this header gathers them.
