// Every game's registration, imported once by the root of the window.
import "../minecraft/register";
import "./thunderstore/register";
import "../social/register";
import "./fivem/register";
import "./btd6/register";
import "./sprocket/register";
