// The pet window's entry.
import "./pet.css";
import { onPetState, petRequest, startWindowDrag } from "../api/pet";
import { PetPage } from "./page";

const root = document.getElementById("pet");
if (root) {
  const page = new PetPage(root, { request: petRequest, listen: onPetState, startWindowDrag });
  void page.start();
}
